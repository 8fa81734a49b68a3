"""contrib/grafana's dashboard and contrib/prometheus' alert rules against a real server:
every metric they query is on its /metrics page, and the rules pass promtool."""

import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import yaml

import harness

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DASHBOARD = os.path.join(ROOT, "contrib", "grafana", "halvec.json")
RULES = os.path.join(ROOT, "contrib", "prometheus", "halvec-alerts.yml")
RULES_TEST = os.path.join(ROOT, "contrib", "prometheus", "halvec-alerts_test.yml")
LOAD = os.path.join(os.path.dirname(os.path.abspath(harness.BINARY)), "bench", "halvec-load")
PROMTOOL = shutil.which("promtool")
TOKEN = "grafana-t0ken"

# Words of PromQL that are not metric names.
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or", "unless", "offset"}
# Series Prometheus makes itself, not the server.
SCRAPER_SERIES = {"up"}


def metric_names(expr):
    """The metric names a PromQL expression (or a Grafana label_values() query) selects."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)  # strings, which may hold anything
    text = re.sub(r"\{[^}]*\}", "", text)  # label matchers
    text = re.sub(r"\[[^\]]*\]", "", text)  # ranges, $__rate_interval included
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", text)
    names = set()
    for m in re.finditer(r"(?<![\w$.])([a-zA-Z_:][a-zA-Z0-9_:]*)\b(\s*\()?", text):
        word, call = m.group(1), m.group(2)
        if call or word in KEYWORDS:
            continue
        names.add(word)
    # label_values(metric, label): the label is no metric.
    lv = re.match(r"\s*label_values\(\s*([a-zA-Z_:][\w:]*)[^,]*,\s*(\w+)\s*\)", expr)
    if lv:
        names.discard(lv.group(2))
    return names


def dashboard_queries(dash):
    def panels(ps):
        for p in ps:
            yield p
            yield from panels(p.get("panels", []))

    out = []
    for p in panels(dash["panels"]):
        out += [(p["title"], t["expr"]) for t in p.get("targets", [])]
    for v in dash["templating"]["list"]:
        if v["type"] == "query":
            out.append((f"${v['name']}", v["query"]["query"]))
    return out


def rule_queries(rules):
    return [(r["alert"], r["expr"]) for g in rules["groups"] for r in g["rules"]]


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path, headers={"Authorization": f"Bearer {TOKEN}"})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def scraped_names(text):
    names = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            names.add(line.split()[2])
        elif line and not line.startswith("#"):
            names.add(re.match(r"[a-zA-Z_:][\w:]*", line).group(0))
    return names


class QueryNamesTest(unittest.TestCase):
    def test_metric_names_of_expressions(self):
        cases = [
            ("up == 0", {"up"}),
            (
                '8 * sum by (stream) (rate(a_total{instance=~"$instance", stream="x{y}"}[$__rate_interval]))',
                {"a_total"},
            ),
            ("process_open_fds / process_max_fds > 0.8", {"process_open_fds", "process_max_fds"}),
            ("max by (i, s) (max_over_time(p[15m])) unless max by (i, s) (p)", {"p"}),
            ("sum(x) == 0 and on (instance, stream) max(y) == 1", {"x", "y"}),
            ("a * on (instance) group_left (version) b", {"a", "b"}),
            ('count(c{l="v"}) or vector(0)', {"c"}),
            ("time() - process_start_time_seconds", {"process_start_time_seconds"}),
            (
                'label_values(halvec_stream_received_bytes_total{instance=~"$instance"}, stream)',
                {"halvec_stream_received_bytes_total"},
            ),
            ("label_values(halvec_build_info, instance)", {"halvec_build_info"}),
        ]
        for expr, names in cases:
            self.assertEqual(metric_names(expr), names, expr)


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.dash = json.load(f)
        with open(RULES) as f:
            cls.rules = yaml.safe_load(f)

    def test_dashboard_is_a_grafana_dashboard(self):
        d = self.dash
        for key, kind in [
            ("uid", str),
            ("title", str),
            ("schemaVersion", int),
            ("panels", list),
            ("templating", dict),
            ("time", dict),
        ]:
            self.assertIsInstance(d.get(key), kind, key)
        variables = {v["name"] for v in d["templating"]["list"]}
        self.assertEqual(variables, {"datasource", "instance", "stream"})
        ids = [p["id"] for p in d["panels"]]
        self.assertEqual(len(ids), len(set(ids)), "panel ids repeat")
        cells = {}
        for p in d["panels"]:
            self.assertIn(p["type"], {"row", "timeseries", "stat", "table"}, p["title"])
            g = p["gridPos"]
            self.assertTrue(0 <= g["x"] and g["x"] + g["w"] <= 24 and g["h"] > 0, p["title"])
            for x in range(g["x"], g["x"] + g["w"]):
                for y in range(g["y"], g["y"] + g["h"]):
                    self.assertNotIn((x, y), cells, f"{p['title']} overlaps {cells.get((x, y))}")
                    cells[(x, y)] = p["title"]
            if p["type"] == "row":
                continue
            self.assertEqual(p["datasource"], {"type": "prometheus", "uid": "${datasource}"}, p["title"])
            self.assertTrue(p["targets"], p["title"])
            refs = [t["refId"] for t in p["targets"]]
            self.assertEqual(len(refs), len(set(refs)), p["title"])
            for t in p["targets"]:
                # Only variables the dashboard defines (and Grafana's own).
                for var in re.findall(r"\$(\w+)", t["expr"]):
                    self.assertTrue(var in variables or var.startswith("__"), f"{p['title']}: ${var}")

    def test_rules_pass_promtool(self):
        if not PROMTOOL:
            self.skipTest("promtool is missing (Debian's prometheus package; scripts/setup installs it)")
        for args in (["check", "rules", RULES], ["test", "rules", RULES_TEST]):
            r = subprocess.run([PROMTOOL, *args], capture_output=True, timeout=60, cwd=os.path.dirname(RULES))
            self.assertEqual(r.returncode, 0, (args, r.stdout.decode(), r.stderr.decode()))

    @unittest.skipUnless(os.access(LOAD, os.X_OK), "the load tool is not built")
    def test_every_queried_metric_is_on_the_page(self):
        queries = dashboard_queries(self.dash) + rule_queries(self.rules)
        wanted = {}
        for where, expr in queries:
            names = metric_names(expr)
            self.assertTrue(names, f"{where}: {expr}")
            for n in names - SCRAPER_SERIES:
                wanted.setdefault(n, where)
        # The dashboard's panels cover what an operator looks at.
        for family in (
            "halvec_stream_players",
            "halvec_stream_received_bytes_total",
            "halvec_stream_sent_bytes_total",
            "halvec_stream_dropped_packets_total",
            "halvec_connections_open",
            "process_cpu_seconds_total",
            "process_resident_memory_bytes",
        ):
            self.assertIn(family, wanted)

        gw, rtmp, hdl, ws = (harness.free_port() for _ in range(4))
        records = tempfile.TemporaryDirectory(prefix="halvec-grafana-rec-")
        self.addCleanup(records.cleanup)
        sections = {
            "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
            "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
            "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
            "RecordFlv": {"Path": records.name},
        }
        toml = f'[Plugins.GateWay]\nListenAddr = "127.0.0.1:{gw}"\nToken = "{TOKEN}"\n'
        stream = "live/grafana"
        with harness.Server(sections, ports=[rtmp, hdl, ws], extra_toml=toml):
            self.assertTrue(harness.wait_port(gw))
            quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            publisher = subprocess.Popen(
                [LOAD, "publish", f"rtmp://127.0.0.1:{rtmp}/{stream}", "--bitrate", "500000", "--duration", "30"],
                **quiet,
            )
            players = None
            try:
                text = self.wait_page(gw, f'halvec_stream_publisher{{stream="{stream}"')
                players = subprocess.Popen(
                    [LOAD, "play", f"http://127.0.0.1:{hdl}/{stream}.flv", "--clients", "2", "--duration", "20"],
                    **quiet,
                )
                self.wait_page(gw, f'halvec_stream_players{{stream="{stream}",protocol="http_flv"}} 2')
                status, body = get(gw, "/api/record/flv?" + urllib.parse.urlencode({"streamPath": stream}))
                self.assertEqual((status, body), (200, "success"))
                text = self.wait_page(gw, f'halvec_stream_recordings{{stream="{stream}"}} 1')
            finally:
                harness.stop_process(publisher)
                if players:
                    harness.stop_process(players)
        missing = {n: where for n, where in wanted.items() if n not in scraped_names(text)}
        self.assertEqual(missing, {}, "queried but not on /metrics")

    def wait_page(self, port, needle, timeout=20):
        deadline = time.time() + timeout
        text = ""
        while time.time() < deadline:
            status, text = get(port, "/metrics")
            self.assertEqual(status, 200)
            if needle in text:
                return text
            time.sleep(0.2)
        self.fail(f"/metrics never showed {needle}:\n{text[:3000]}")


if __name__ == "__main__":
    unittest.main()
