"""Reads a Prometheus text exposition on standard input with the Prometheus project's own parser
and prints one line per sample: name, type of its family, labels, value. A text the parser
refuses ends with exit status 1."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            print(f"{sample.name} {family.type} {{{labels}}} {sample.value:g}")
except Exception as err:  # the parser raises ValueError and friends on a bad line
    print(f"parse error: {err}")
    sys.exit(1)
