"""The peer for the site file benchmark: Python's csv module reading and writing the same rows.

Usage: python_csv_peer.py SITES_CSV OUT_CSV REPEATS
Prints the median read and write times in seconds: "read=<s> write=<s>".
"""
import csv
import statistics
import sys
import time


def main():
    source, target, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
    read_times, write_times = [], []
    rows = None
    for _ in range(repeats):
        start = time.perf_counter()
        with open(source, newline="", encoding="latin-1") as f:
            rows = list(csv.reader(f))
        read_times.append(time.perf_counter() - start)

    # The same typed rows: integers bare, text quoted, as the collector writes them.
    header, records = rows[0], rows[1:]
    integer_columns = {i for i, name in enumerate(header)
                       if name in ("Port", "Day Flags A", "Start A", "End A", "Interval A", "Interval B", "Local Port")}
    typed = [[int(v) if i in integer_columns else v for i, v in enumerate(r)] for r in records]
    for _ in range(repeats):
        start = time.perf_counter()
        with open(target, "w", newline="", encoding="latin-1") as f:
            writer = csv.writer(f, quoting=csv.QUOTE_NONNUMERIC, lineterminator="\r\n")
            writer.writerow(header)
            writer.writerows(typed)
        write_times.append(time.perf_counter() - start)
    print(f"read={statistics.median(read_times):.6f} write={statistics.median(write_times):.6f}")


if __name__ == "__main__":
    main()
