// Everything that differs between the Linux and the macOS build lives here,
// so that a port changes this file and nothing else.
#pragma once

#include <string_view>

namespace norvex {

#if defined(__APPLE__)
// The platform text reported to the server and in version texts.
inline constexpr std::string_view G_sPlatform = "darwin amd64";
// The operating-system name used in messages.
inline constexpr std::string_view PLATFORM_OS_NAME = "darwin";
// The browser command used when the browser logon gets none.
inline constexpr std::string_view PLATFORM_DEFAULT_BROWSER = "open PLACEHOLDER";
// The system GSS-API library loaded at run time when QVGSS_KRB5_KRB5LIB is unset.
inline constexpr std::string_view PLATFORM_GSSAPI_LIBRARY = "/usr/lib/libgssapi_krb5.dylib";
// The library's run-time name, tried next: the loader finds it where the
// system keeps its libraries.
inline constexpr std::string_view PLATFORM_GSSAPI_RUNTIME_NAME = "libgssapi_krb5.2.2.dylib";
#else
inline constexpr std::string_view G_sPlatform = "linux amd64";
inline constexpr std::string_view PLATFORM_OS_NAME = "linux";
// Linux has no default: the browser logon requires the `browser` parameter.
inline constexpr std::string_view PLATFORM_DEFAULT_BROWSER = "";
inline constexpr std::string_view PLATFORM_GSSAPI_LIBRARY = "/usr/lib64/libgssapi_krb5.so";
inline constexpr std::string_view PLATFORM_GSSAPI_RUNTIME_NAME = "libgssapi_krb5.so.2";
#endif

}  // namespace norvex
