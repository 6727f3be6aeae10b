module norvexsql/tests/clients/go

go 1.19
