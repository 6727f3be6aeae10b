// Operating-system helpers: the program and its user, starting an outside
// program (the browser of the browser logon), checking that a file can be written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

// The full path of the running executable, "-" when there is none. A failed
// lookup is logged at DEBUG when uLog (the connection's log mask) asks for it.
std::string getOSProgramName(uint64_t uLog);
// The last path element of getOSProgramName.
std::string getOSProgramBaseName(uint64_t uLog);
// The login name of the user that runs the process; empty when unknown.
std::string getOSUserName();

// Words at blanks outside double quotes, after trimming Unicode white space
// from both ends; the quotes stay in the words.
std::vector<std::string> splitCommandLine(std::string_view sInput);

// A program ready to start: the resolved path and the arguments after the program name.
struct PreparedProcess {
    std::string sProgram;  // as given, its enclosing double quotes removed
    std::string sPath;  // the file to execute (looked up in PATH's absolute directories when no "/"
                        // in sProgram)
    std::vector<std::string> asArgs;
};

// The words of splitCommandLine: the first, its enclosing double quotes
// removed, is the program, the rest its arguments. No word fails with
// "Program name is missing from command line". Every sPlaceholder inside a
// word is replaced by sValue after the split, so a value with blanks or
// quotes stays one argument; an empty sPlaceholder replaces nothing.
Result<PreparedProcess> parseCommandLineWithValue(std::string_view sCommandLine,
                                                  std::string_view sPlaceholder,
                                                  std::string_view sValue);

// Starts the program without waiting for it, standard input and output not
// connected; the error is that of the preparation or of the start. The
// process does not become a zombie: it is handed to the system to reap.
// sPlaceholder ("PLACEHOLDER") is replaced inside each word by sValue (the
// browser logon's URL).
Error execCommandLineWithValue(std::string_view sCommandLine, std::string_view sPlaceholder,
                               std::string_view sValue);
Error startProcess(const PreparedProcess& proc);

// Which files ensureWritableFile accepts: any that opens for writing (a
// device, a FIFO that has a reader), or regular files only.
enum class WritableFiles : uint8_t { Any, RegularOnly };

// Opens the file for writing (created with mode 0666 less the umask when
// missing, never truncated) and closes it again, without blocking: a FIFO
// without a reader fails at once. A directory never opens; with RegularOnly
// a FIFO with a reader and a device are refused too. The error is the
// message alone ("open <file>: <reason>"), made to be a caller's cause.
Error ensureWritableFile(const std::string& sFileName,
                         WritableFiles files = WritableFiles::RegularOnly);

}  // namespace norvex
