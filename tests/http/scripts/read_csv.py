# Reads a CSV file with Python's csv module and prints its rows as JSON.
# Exits 1 when writing the rows back in RFC 4180 form (CRLF, minimal
# quoting) does not give the file's bytes exactly.
import csv
import io
import json
import sys

raw = open(sys.argv[1], "rb").read()
rows = list(csv.reader(io.StringIO(raw.decode("utf-8"), newline=""), strict=True))
again = io.StringIO(newline="")
csv.writer(again, lineterminator="\r\n").writerows(rows)
json.dump(rows, sys.stdout, ensure_ascii=False)
sys.exit(0 if again.getvalue().encode("utf-8") == raw else 1)
