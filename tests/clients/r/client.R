# The rgo-family client: R loads the shared library with dyn.load and calls it
# through .C, as the R wrapper does, and runs the wrapper clients' scenario
# against the test peer program (see tests/clients/c_client.c).
#
# .C passes every argument by pointer. R has no unsigned 64-bit type: log
# masks, handles, addresses and 64-bit counts travel as raw(8) vectors in the
# machine's (little-endian) order; rows come little-endian, 64-bit integers
# as decimal text. The rgo family has no cancel function: the running request
# is ended by the request_timeout deadline instead.
#
# Usage: Rscript client.R LIBRARY PORT   (exits 0 when every step passed)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) {
    cat("usage: Rscript client.R LIBRARY PORT\n", file = stderr())
    quit(status = 2)
}
sLibrary <- args[1]
sPort <- args[2]
dyn.load(sLibrary)

nFailures <- 0
check <- function(bOk, sWhat) {
    if (!isTRUE(bOk)) {
        cat("r_client: ", sWhat, "\n", sep = "", file = stderr())
        nFailures <<- nFailures + 1
    }
}
step <- function(sWhat) {
    if (nzchar(Sys.getenv("NORVEX_CLIENT_TRACE"))) cat("r_client: step ", sWhat, "\n", sep = "", file = stderr())
}

# ---- 64-bit numbers as raw(8), little-endian.

u64 <- function(n) {  # from a non-negative whole number below 2^53
    writeBin(c(as.integer(n %% 2^32 - (n %% 2^32 >= 2^31) * 2^32), as.integer(n %/% 2^32)),
             raw(), size = 4, endian = "little")
}
num64 <- function(r) {  # to a double (exact below 2^53); signed
    a <- readBin(r, "integer", n = 2, size = 4, endian = "little")
    lo <- if (a[1] < 0) a[1] + 2^32 else a[1]
    a[2] * 2^32 + lo
}
be64 <- function(n) rev(u64(n %% 2^64))  # the desired row count: 8 big-endian bytes
ALL_ROWS <- as.raw(rep(0xFF, 8))          # -1: every remaining row
LOG <- u64(0)

# ---- Returned memory: copied into R, then freed with the family's free function.

takeText <- function(nBytes, uPtr) {
    if (nBytes == 0) return(NULL)
    r <- .C("rgoFreeCharPointer", LOG, as.integer(nBytes), uPtr, strrep(" ", nBytes - 1))
    r[[4]]
}
takeBlock <- function(nBytes, uPtr) {
    r <- .C("rgoFreeRawPointer", LOG, as.integer(nBytes), uPtr, raw(nBytes))
    r[[4]]
}
# The error outputs of an rgo call (list elements iCount and iPtr), as text or NULL.
errorOf <- function(r, iCount, iPtr) takeText(r[[iCount]], r[[iPtr]])

# ---- Tagged values, little-endian.

len8 <- function(n) u64(n)
tagText <- function(cTag, s) {
    aby <- charToRaw(enc2utf8(s))
    c(charToRaw(cTag), len8(length(aby)), aby)
}

# Rows of a block, each a list of list(tag, value); the block's final 'Z' ends it.
decodeRows <- function(b, bSingleRow = FALSE) {
    rows <- list()
    row <- list()
    u <- 1
    while (u <= length(b)) {
        cTag <- rawToChar(b[u])
        u <- u + 1
        value <- NULL
        if (cTag == "I") {
            value <- readBin(b[u:(u + 3)], "integer", size = 4, endian = "little")
            u <- u + 4
        } else if (cTag == "D") {
            value <- readBin(b[u:(u + 7)], "double", size = 8, endian = "little")
            u <- u + 8
        } else if (cTag %in% c("S", "M", "L", "U", "V", "W", "X", "Y", "B")) {
            n <- num64(b[u:(u + 7)])
            u <- u + 8
            aby <- if (n > 0) b[u:(u + n - 1)] else raw(0)
            value <- if (cTag == "B") aby else { s <- rawToChar(aby); Encoding(s) <- "UTF-8"; s }
            u <- u + n
        } else if (cTag == "Z") {
            if (length(row) == 0 && !bSingleRow) return(rows)
            rows[[length(rows) + 1]] <- row
            row <- list()
            if (bSingleRow) return(rows)
            next
        } else if (!(cTag %in% c("N", "T", "F"))) {
            stop(sprintf("unknown tag %s at %d", cTag, u - 1))
        }
        row[[length(row) + 1]] <- list(tag = cTag, value = value)
    }
    stop("block ends without its final Z")
}

# ---- The scenario's data (the same as the C client's).

ROWS <- list(
    list(i = 1L, b = "9007199254740993", d = "12.50", dText = "12.50", v = "alpha", f = 1.5,
         ts = "2024-01-31 12:34:56.123456"),
    list(i = 2L, b = "-42", d = "-0.05", dText = "-.05", v = "b\u00e9ta", f = -2.25e10,
         ts = "1999-12-31 23:59:59.000001"),
    list(i = 3L, b = NULL),
    # Rows 4 and 5 go in as one batch request of two bind rows.
    list(i = 4L, b = "40", d = "4.25", dText = "4.25", v = "batch four", f = 0.5,
         ts = "2020-02-29 00:00:00.000000"),
    list(i = 5L, b = NULL))
N_SINGLE <- 3

# Row r's bind values, one of each kind: i 'I', b 'L' (decimal text in this
# family), d 'M', v 'S', f 'D', ts 'X'; row 3 binds NULL ('N') after i.
bindRow <- function(r) {
    b <- c(charToRaw("I"), writeBin(r$i, raw(), size = 4, endian = "little"))
    if (is.null(r$b)) {
        b <- c(b, charToRaw("NNNNN"))
    } else {
        b <- c(b, tagText("L", r$b), tagText("M", r$d), tagText("S", r$v),
               charToRaw("D"), writeBin(r$f, raw(), size = 8, endian = "little"), tagText("X", r$ts))
    }
    c(b, charToRaw("ZZ"))
}

sameRow <- function(got, r) {
    if (length(got) != 6 || got[[1]]$tag != "I" || got[[1]]$value != r$i) return(FALSE)
    if (is.null(r$b)) return(all(vapply(got[2:6], function(x) x$tag == "N", TRUE)))
    want <- list(c("L", r$b), c("M", r$dText), c("S", r$v), c("X", r$ts))
    for (k in seq_along(want)) {
        x <- got[[c(2, 3, 4, 6)[k]]]
        if (x$tag != want[[k]][1] || !identical(x$value, want[[k]][2])) return(FALSE)
    }
    got[[5]]$tag == "D" && got[[5]]$value == r$f
}

# ---- Calls.

connect <- function(sLogon) {
    sParams <- sprintf('{"host":"127.0.0.1","dbs_port":"%s","sslmode":"DISABLE","cop":"false",%s}',
                       sPort, sLogon)
    r <- .C("rgoCreateConnection", LOG, "r-client-1.0", sParams, integer(1), raw(8), raw(8))
    sErr <- errorOf(r, 4, 5)
    if (!is.null(sErr)) stop(paste("connect", sLogon, sErr))
    r[[6]]
}

# A request's rows handle; its error text instead when bAllowError.
request <- function(uConn, sSQL, bind = charToRaw("Z"), bAllowError = FALSE) {
    r <- .C("rgoCreateRows", LOG, uConn, sSQL, u64(length(bind)), bind, integer(1), raw(8), raw(8))
    sErr <- errorOf(r, 6, 7)
    if (bAllowError) return(sErr)
    if (!is.null(sErr)) stop(paste0(sSQL, ": ", sErr))
    r[[8]]
}

closeRows <- function(uRows) {
    r <- .C("rgoCloseRows", LOG, uRows, integer(1), raw(8))
    sErr <- errorOf(r, 3, 4)
    check(is.null(sErr), paste("closeRows:", sErr))
}

# Up to nDesired rows (raw(8), big-endian) of the current result set.
fetchRows <- function(uRows, desired = ALL_ROWS) {
    r <- .C("rgoFetchRows", LOG, uRows, integer(1), raw(8), raw(8), desired, raw(8), raw(8))
    sErr <- errorOf(r, 3, 4)
    if (!is.null(sErr)) stop(paste("rgoFetchRows:", sErr))
    nRows <- num64(r[[5]])
    if (num64(r[[8]]) == 0) return(list())
    rows <- decodeRows(takeBlock(num64(r[[7]]), r[[8]]))
    check(length(rows) == nRows, "row count output")
    rows
}

nextResult <- function(uRows) {
    r <- .C("rgoNextResult", LOG, uRows, integer(1), raw(8), "?")
    sErr <- errorOf(r, 3, 4)
    if (!is.null(sErr)) stop(paste("rgoNextResult:", sErr))
    r[[5]]
}

ping <- function(uConn) .C("rgoPingConnection", LOG, uConn, integer(1))[[3]]

closeConnection <- function(uConn) {
    r <- .C("rgoCloseConnection", LOG, uConn, integer(1), raw(8))
    errorOf(r, 3, 4)
}

firstValues <- function(rows) vapply(rows, function(row) row[[1]]$value, 1L)

main <- function() {
    step("connect")
    uConn <- connect('"logmech":"NONE"')
    uQv2 <- connect('"logmech":"QV2","user":"client","password":"client-pw"')
    step("ping")
    check(ping(uConn) == 1, "ping")
    check(ping(uQv2) == 1, "ping QV2")

    step("create and insert")
    closeRows(request(uConn, paste("CREATE TABLE c (i INTEGER, b BIGINT, d DECIMAL(12,2),",
                                   "v VARCHAR(40), f FLOAT, ts TIMESTAMP(6))")))
    for (r in ROWS[1:N_SINGLE]) closeRows(request(uConn, "INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)", bindRow(r)))
    # Each row's bytes without the buffer's final 'Z', then one 'Z'.
    batch <- c(unlist(lapply(ROWS[(N_SINGLE + 1):length(ROWS)], function(r) head(bindRow(r), -1))),
               charToRaw("Z"))
    closeRows(request(uConn, "INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)", batch))

    step("select back")
    for (h in list(uConn, uQv2)) {
        uRows <- request(h, "SELECT i, b, d, v, f, ts FROM c ORDER BY i")
        got <- list()
        for (n in 1:10) {
            block <- fetchRows(uRows, be64(2))
            got <- c(got, block)
            if (length(block) < 2) break
        }
        check(length(got) == length(ROWS), sprintf("row count %d", length(got)))
        for (k in seq_along(ROWS)) check(k <= length(got) && sameRow(got[[k]], ROWS[[k]]),
                                         sprintf("row %d: %s", k, paste(capture.output(str(got[k])), collapse = " ")))
        closeRows(uRows)
    }

    step("metadata")
    uRows <- request(uConn, "SELECT i, b, d, v, f, ts FROM c")
    r <- .C("rgoResultMetaData", LOG, uRows, integer(1), raw(8), raw(8), integer(1), raw(8))
    check(is.null(errorOf(r, 3, 4)), "metadata")
    # Column metadata is big-endian in every family: the names and codes are
    # read from their texts' positions.
    meta <- takeBlock(r[[6]], r[[7]])
    names <- character(0)
    codes <- character(0)
    u <- 1
    textAt <- function() {
        n <- sum(as.integer(meta[(u + 1):(u + 8)]) * 256^(7:0))
        s <- rawToChar(meta[(u + 9):(u + 8 + n)])
        u <<- u + 9 + n
        s
    }
    for (k in 1:6) {
        names <- c(names, textAt())
        textAt()
        codes <- c(codes, textAt())
        u <- u + 9                                          # the length
        u <- u + if (rawToChar(meta[u]) == "L") 18 else 2   # precision and scale, or N N
        u <- u + 1                                          # T or F
    }
    check(identical(names, c("i", "b", "d", "v", "f", "ts")), paste("column names", names))
    check(identical(paste(codes, collapse = ""), "ilmsdx"), paste("type codes", paste(codes, collapse = "")))
    closeRows(uRows)

    step("two result sets")
    uRows <- request(uConn, "SELECT i FROM c WHERE i = 1; SELECT i FROM c WHERE i = 2")
    check(identical(firstValues(fetchRows(uRows)), 1L), "first result set")
    check(nextResult(uRows) == "Y", "next result")
    check(identical(firstValues(fetchRows(uRows)), 2L), "second result set")
    check(nextResult(uRows) == "N", "no third result")
    closeRows(uRows)

    step("deadline")
    # No cancel in this family: a request_timeout of one second ends the running request.
    uTimed <- connect('"logmech":"NONE","request_timeout":"1"')
    sErr <- request(uTimed, "SLEEP 60000", bAllowError = TRUE)
    check(!is.null(sErr) && grepl("[Error 531]", sErr, fixed = TRUE), paste("deadline:", sErr))
    uRows <- request(uTimed, "SELECT i FROM c WHERE i = 2")
    check(identical(firstValues(fetchRows(uRows)), 2L), "request after the deadline")
    closeRows(uRows)
    check(is.null(closeConnection(uTimed)), "close timed")

    step("close")
    check(is.null(closeConnection(uQv2)), "close QV2")
    check(is.null(closeConnection(uConn)), "close")
    check(!is.null(closeConnection(uConn)), "second close fails")
}

tryCatch(main(), error = function(e) {
    cat("r_client: ", conditionMessage(e), "\n", sep = "", file = stderr())
    nFailures <<- nFailures + 1
})
if (nFailures == 0) cat("r_client: all steps passed\n")
quit(status = if (nFailures == 0) 0 else 1)
