# Shell helpers of the queue benchmarks (sourced after lib.sh): the CPU time
# a process has used, and message files published in bulk.

# cpu_ticks PID: user + system time of PID so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# publish_files DIR COUNT HEADER: COUNT message files written into a staging
# folder beside DIR and then renamed into DIR, so that consumers only ever
# see whole files. HEADER is "[SMS]" or "[SMS-IN]".
publish_files() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
target, count, header = sys.argv[1].rstrip("/"), int(sys.argv[2]), sys.argv[3]
ext = "REQ" if header == "[SMS]" else "IN"
stage = os.path.join(os.path.dirname(target), ".stage")
os.makedirs(stage, exist_ok=True)
os.makedirs(target, exist_ok=True)
names = []
for i in range(count):
    name = "B%07X.%s" % (i, ext)
    with open(os.path.join(stage, name), "w") as f:
        f.write("%s\r\nSender=447700900001\r\nPhoneNumber=4477009%05d\r\nData=Benchmark %d\r\n"
                % (header, i % 100000, i))
    names.append(name)
for name in names:
    os.rename(os.path.join(stage, name), os.path.join(target, name))
os.rmdir(stage)
PY
}

# count_files DIR PATTERN: files directly in DIR whose name matches PATTERN
# (a grep pattern).
count_files() { ls -U "$1" 2>/dev/null | grep -c "$2" || true; }
