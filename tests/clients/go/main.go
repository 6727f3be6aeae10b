// The go-family client: a Go program that calls the shared library through
// cgo, as the Go wrapper does, and runs the wrapper clients' scenario against
// the test peer program (see tests/clients/c_client.c). Rows come one per
// goFetchRow; the cancel runs on the main goroutine while another goroutine
// is blocked in the running request.
//
// Build: CGO_LDFLAGS="-L<dir of libnorvexsql.so>" go build
// Usage: norvex-go-client PORT   (exits 0 when every step passed)
package main

/*
#cgo CFLAGS: -I${SRCDIR}/../../../include
#cgo LDFLAGS: -lnorvexsql
#include <stdlib.h>
#include "norvexsql.h"
*/
import "C"

import (
	"encoding/binary"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"sync/atomic"
	"time"
	"unsafe"
)

var nFailures int

func check(bOk bool, sWhat string) {
	if !bOk {
		fmt.Fprintf(os.Stderr, "go_client: %s\n", sWhat)
		nFailures++
	}
}

func step(sWhat string) {
	if os.Getenv("NORVEX_CLIENT_TRACE") != "" {
		fmt.Fprintf(os.Stderr, "go_client: step %s\n", sWhat)
	}
}

// ---- Returned memory: copied into Go, then freed with the family's free function.

func takeText(pc *C.char) (string, bool) {
	if pc == nil {
		return "", false
	}
	s := C.GoString(pc)
	C.goFreePointer(0, unsafe.Pointer(pc))
	return s, true
}

func takeBlock(p unsafe.Pointer, n C.int) []byte {
	if p == nil {
		return nil
	}
	b := C.GoBytes(p, n)
	C.goFreePointer(0, p)
	return b
}

// ---- Tagged values, big-endian.

type value struct {
	tag byte
	n   int64
	d   float64
	s   string
}

func tagText(tag byte, s string) []byte {
	b := []byte{tag}
	b = binary.BigEndian.AppendUint64(b, uint64(len(s)))
	return append(b, s...)
}

// One row (or the metadata items) up to its 'Z'.
func decodeRow(b []byte) ([]value, error) {
	var row []value
	for u := 0; u < len(b); {
		v := value{tag: b[u]}
		u++
		switch v.tag {
		case 'I':
			v.n = int64(int32(binary.BigEndian.Uint32(b[u:])))
			u += 4
		case 'L':
			v.n = int64(binary.BigEndian.Uint64(b[u:]))
			u += 8
		case 'D':
			v.d = math.Float64frombits(binary.BigEndian.Uint64(b[u:]))
			u += 8
		case 'S', 'M', 'U', 'V', 'W', 'X', 'Y', 'B':
			n := int(binary.BigEndian.Uint64(b[u:]))
			u += 8
			v.s = string(b[u : u+n])
			u += n
		case 'N', 'T', 'F':
		case 'Z':
			return row, nil
		default:
			return nil, fmt.Errorf("unknown tag %c at %d", v.tag, u-1)
		}
		row = append(row, v)
	}
	return nil, fmt.Errorf("row without its Z")
}

// ---- The scenario's data (the same as the C client's).

type testRow struct {
	i           int32
	b           *int64
	d, dText, v string
	f           float64
	ts          string
}

func i64(n int64) *int64 { return &n }

var rows = []testRow{
	{1, i64(9007199254740993), "12.50", "12.50", "alpha", 1.5, "2024-01-31 12:34:56.123456"},
	{2, i64(-42), "-0.05", "-.05", "b\u00e9ta", -2.25e10, "1999-12-31 23:59:59.000001"},
	{3, nil, "", "", "", 0, ""},
	// Rows 4 and 5 go in as one batch request of two bind rows.
	{4, i64(40), "4.25", "4.25", "batch four", 0.5, "2020-02-29 00:00:00.000000"},
	{5, nil, "", "", "", 0, ""},
}

const nSingle = 3

// Row r's bind values, one of each kind: i 'I', b 'L', d 'M', v 'S', f 'D',
// ts 'X'; row 3 binds NULL ('N') after i.
func bindRow(r testRow) []byte {
	b := binary.BigEndian.AppendUint32([]byte{'I'}, uint32(r.i))
	if r.b == nil {
		b = append(b, "NNNNN"...)
	} else {
		b = binary.BigEndian.AppendUint64(append(b, 'L'), uint64(*r.b))
		b = append(b, tagText('M', r.d)...)
		b = append(b, tagText('S', r.v)...)
		b = binary.BigEndian.AppendUint64(append(b, 'D'), math.Float64bits(r.f))
		b = append(b, tagText('X', r.ts)...)
	}
	return append(b, 'Z', 'Z')
}

func sameRow(got []value, r testRow) bool {
	if len(got) != 6 || got[0].tag != 'I' || got[0].n != int64(r.i) {
		return false
	}
	if r.b == nil {
		for _, v := range got[1:] {
			if v.tag != 'N' {
				return false
			}
		}
		return true
	}
	return got[1].tag == 'L' && got[1].n == *r.b && got[2].tag == 'M' && got[2].s == r.dText &&
		got[3].tag == 'S' && got[3].s == r.v && got[4].tag == 'D' && got[4].d == r.f &&
		got[5].tag == 'X' && got[5].s == r.ts
}

// ---- Calls.

var sPort string

func connect(sLogon string) C.ulonglong {
	cVersion := C.CString("go-client-1.0")
	defer C.free(unsafe.Pointer(cVersion))
	cParams := C.CString(fmt.Sprintf(`{"host":"127.0.0.1","dbs_port":"%s","sslmode":"DISABLE","cop":"false",%s}`, sPort, sLogon))
	defer C.free(unsafe.Pointer(cParams))
	var pcError *C.char
	var h C.ulonglong
	C.goCreateConnection(0, cVersion, cParams, &pcError, &h)
	if s, bErr := takeText(pcError); bErr {
		panic("connect " + sLogon + ": " + s)
	}
	return h
}

// A request's rows handle, or its error text.
func requestWith(uConn C.ulonglong, sSQL string, bind []byte) (C.ulonglong, string, bool) {
	cSQL := C.CString(sSQL)
	defer C.free(unsafe.Pointer(cSQL))
	cBind := C.CBytes(bind)
	defer C.free(cBind)
	var pcError *C.char
	var h C.ulonglong
	C.goCreateRows(0, uConn, cSQL, C.ulonglong(len(bind)), cBind, &pcError, &h)
	s, bErr := takeText(pcError)
	return h, s, bErr
}

func request(uConn C.ulonglong, sSQL string) C.ulonglong {
	return requestBound(uConn, sSQL, []byte("Z"))
}

func requestBound(uConn C.ulonglong, sSQL string, bind []byte) C.ulonglong {
	h, s, bErr := requestWith(uConn, sSQL, bind)
	if bErr {
		panic(sSQL + ": " + s)
	}
	return h
}

func closeRows(uRows C.ulonglong) {
	var pcError *C.char
	C.goCloseRows(0, uRows, &pcError)
	s, bErr := takeText(pcError)
	check(!bErr, "goCloseRows: "+s)
}

// The next row, or nil at the end of the rows.
func nextRow(uRows C.ulonglong) []value {
	var pcError *C.char
	var n C.int
	var p unsafe.Pointer
	C.goFetchRow(0, uRows, &pcError, &n, &p)
	if s, bErr := takeText(pcError); bErr {
		panic("goFetchRow: " + s)
	}
	if p == nil {
		return nil
	}
	row, err := decodeRow(takeBlock(p, n))
	if err != nil {
		panic(err)
	}
	return row
}

func firstValues(uRows C.ulonglong) string {
	var a []string
	for i := 0; i < 1000; i++ {
		row := nextRow(uRows)
		if row == nil {
			break
		}
		a = append(a, strconv.FormatInt(row[0].n, 10))
	}
	return strings.Join(a, ",")
}

func nextResult(uRows C.ulonglong) byte {
	var pcError *C.char
	var c C.char
	C.goNextResult(0, uRows, &pcError, &c)
	if s, bErr := takeText(pcError); bErr {
		panic("goNextResult: " + s)
	}
	return byte(c)
}

func closeConnection(uConn C.ulonglong) (string, bool) {
	var pcError *C.char
	C.goCloseConnection(0, uConn, &pcError)
	return takeText(pcError)
}

func run() {
	step("connect")
	uConn := connect(`"logmech":"NONE"`)
	uQv2 := connect(`"logmech":"QV2","user":"client","password":"client-pw"`)
	step("ping")
	for _, h := range []C.ulonglong{uConn, uQv2} {
		var n C.int
		C.goPingConnection(0, h, &n)
		check(n == 1, "ping")
	}

	step("create and insert")
	closeRows(request(uConn, "CREATE TABLE c (i INTEGER, b BIGINT, d DECIMAL(12,2), v VARCHAR(40), f FLOAT, ts TIMESTAMP(6))"))
	for _, r := range rows[:nSingle] {
		closeRows(requestBound(uConn, "INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)", bindRow(r)))
	}
	// Each row's bytes without the buffer's final 'Z', then one 'Z'.
	var batch []byte
	for _, r := range rows[nSingle:] {
		b := bindRow(r)
		batch = append(batch, b[:len(b)-1]...)
	}
	closeRows(requestBound(uConn, "INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)", append(batch, 'Z')))

	step("select back")
	for _, h := range []C.ulonglong{uConn, uQv2} {
		uRows := request(h, "SELECT i, b, d, v, f, ts FROM c ORDER BY i")
		for k, r := range rows {
			got := nextRow(uRows)
			check(got != nil && sameRow(got, r), fmt.Sprintf("row %d: %+v", k+1, got))
		}
		check(nextRow(uRows) == nil, "end of rows")
		closeRows(uRows)
	}

	step("metadata")
	uRows := request(uConn, "SELECT i, b, d, v, f, ts FROM c")
	var pcError *C.char
	var nMeta C.int
	var pMeta unsafe.Pointer
	var uCount C.ulonglong
	var uType C.ushort
	var pcName *C.char
	C.goResultMetaData(0, uRows, &pcError, &uCount, &uType, &pcName, &nMeta, &pMeta)
	_, bErr := takeText(pcError)
	check(!bErr, "metadata")
	sName, _ := takeText(pcName)
	check(uType == 1 && sName != "", fmt.Sprintf("activity %v %q", uType, sName))
	items, err := decodeRow(takeBlock(pMeta, nMeta))
	check(err == nil, fmt.Sprint(err))
	var names, codes []string
	for k := 0; k < len(items); {
		names = append(names, items[k].s)
		codes = append(codes, items[k+2].s)
		k += 7 // name, type name, code, length, precision and scale (or N N), nullable
	}
	check(strings.Join(names, ",") == "i,b,d,v,f,ts", fmt.Sprint("column names ", names))
	check(strings.Join(codes, "") == "ilmsdx", fmt.Sprint("type codes ", codes))
	closeRows(uRows)

	step("two result sets")
	uRows = request(uConn, "SELECT i FROM c WHERE i = 1; SELECT i FROM c WHERE i = 2")
	check(firstValues(uRows) == "1", "first result set")
	check(nextResult(uRows) == 'Y', "next result")
	check(firstValues(uRows) == "2", "second result set")
	check(nextResult(uRows) == 'N', "no third result")
	closeRows(uRows)

	step("cancel")
	// The request blocks one goroutine (and its thread) in the library; the
	// cancel is repeated until it has ended (bounded).
	var bDone atomic.Bool
	chErr := make(chan string, 1)
	go func() {
		h, s, bErr := requestWith(uConn, "SLEEP 60000", []byte("Z"))
		if !bErr {
			closeRows(h)
		}
		bDone.Store(true)
		chErr <- s
	}()
	for i := 0; i < 300 && !bDone.Load(); i++ {
		time.Sleep(100 * time.Millisecond)
		var pc *C.char
		C.goCancelRequest(0, uConn, &pc)
		_, bErr := takeText(pc)
		check(!bErr, "cancel")
	}
	s := <-chErr
	check(strings.Contains(s, "[Error 530]"), "cancelled request: "+s)
	uRows = request(uConn, "SELECT i FROM c WHERE i = 2")
	check(firstValues(uRows) == "2", "request after cancel")
	closeRows(uRows)

	step("close")
	_, bErr = closeConnection(uQv2)
	check(!bErr, "close QV2")
	_, bErr = closeConnection(uConn)
	check(!bErr, "close")
	_, bErr = closeConnection(uConn)
	check(bErr, "second close fails")
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: norvex-go-client PORT")
		os.Exit(2)
	}
	sPort = os.Args[1]
	func() {
		defer func() {
			if e := recover(); e != nil {
				fmt.Fprintf(os.Stderr, "go_client: %v\n", e)
				nFailures++
			}
		}()
		run()
	}()
	if nFailures == 0 {
		fmt.Println("go_client: all steps passed")
		os.Exit(0)
	}
	os.Exit(1)
}
