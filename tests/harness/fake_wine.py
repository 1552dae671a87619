"""Stands in for a wine loader in tests/harness/test_harness.py: `fake_wine.py PROGRAM ARG...`
plays the next of the outcomes listed in the JSON file $FAKE_PLAN (each [status, stdout,
stderr], or "hang"), one per start, counting the starts in $FAKE_PLAN.count."""
import json
import os
import sys
import time

plan_file = os.environ["FAKE_PLAN"]
with open(plan_file) as f:
    plan = json.load(f)
count_file = plan_file + ".count"
n = int(open(count_file).read()) if os.path.exists(count_file) else 0
with open(count_file, "w") as f:
    f.write(str(n + 1))
with open(plan_file + ".args", "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
step = plan[min(n, len(plan) - 1)]
if step == "hang":
    time.sleep(60)
    sys.exit(0)
status, out, err = step
sys.stdout.write(out)
sys.stderr.write(err)
sys.exit(status)
