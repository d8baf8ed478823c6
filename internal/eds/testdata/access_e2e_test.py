#!/usr/bin/python3
"""The local directory of a running ostreld seen by outside clients (python grpcio and HTTP): a manifest
and data imported through the importer stream, AuthZEN evaluations and searches over REST and gRPC, an
export imported into a second server, and a server killed (SIGKILL) in the middle of an import that
keeps every import it acknowledged.

Usage: access_e2e_test.py <ostreld binary> <source root>
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

OSTRELD, SRC = sys.argv[1], sys.argv[2]
PROTOS = [
    "google/api/http.proto", "google/api/annotations.proto", "google/api/field_behavior.proto",
    "brevane/directory/openapi/v3/annotations.proto", "brevane/directory/common/v3/common.proto",
    "brevane/directory/reader/v3/reader.proto", "brevane/directory/model/v3/model.proto",
    "brevane/directory/importer/v3/importer.proto", "brevane/directory/exporter/v3/exporter.proto",
    "brevane/directory/writer/v3/writer.proto",
    "brevane/authzen/access/v1/access.proto",
]

MANIFEST = b"""model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  record:
    relations:
      owner: user
      viewer: user | group#member | user:*
      parent: record
    permissions:
      can_read: viewer | owner | parent->can_read
      can_write: owner
      can_delete: owner & viewer
"""


# The ports handed out, each kept bound by a socket that never listens until the run ends: no other port
# request of this machine (another test's server, an outgoing connection) is given it, and ostreld, which
# binds with SO_REUSEADDR, takes it all the same.
_reserved = []


def free_port():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]


class ServerExited(RuntimeError):
    pass


def wait_port(port, proc):
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            raise ServerExited("ostreld exited with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("port %d not answering" % port)


class Server:
    """One ostreld with every directory service on one gRPC address and the reader's gateway."""

    def __init__(self, folder, db_path=None, directory=""):
        import grpc
        self.folder = folder
        self.db_path = db_path or os.path.join(folder, "directory.db")
        self.directory = directory  # more lines of the "directory" section
        # Should a port be taken all the same (a program binding it by number), ostreld exits at start and
        # the server starts again on other ports.
        for attempt in range(5):
            try:
                self._start(free_port(), free_port())
                break
            except ServerExited:
                if attempt == 4:
                    raise
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % self.grpc_port)

    def _start(self, grpc_port, http_port):
        self.grpc_port, self.http_port = grpc_port, http_port
        addr = "127.0.0.1:%d" % self.grpc_port
        services = "".join('    %s:\n      grpc:\n        listen_address: "%s"\n' % (n, addr)
                           for n in ("writer", "model", "importer", "exporter"))
        self.cfg = os.path.join(self.folder, "ostrel-%d.yaml" % self.grpc_port)
        with open(self.cfg, "w") as f:
            f.write("""version: 2
logging:
  prod: true
  log_level: error
directory:
  db_path: %s
%sremote_directory:
  address: "%s"
  no_tls: true
api:
  services:
    reader:
      grpc:
        listen_address: "%s"
      gateway:
        listen_address: "127.0.0.1:%d"
        http: true
%s""" % (self.db_path, self.directory, addr, addr, self.http_port, services))
        self.proc = subprocess.Popen([OSTRELD, "run", "-c", self.cfg], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            wait_port(self.grpc_port, self.proc)
            wait_port(self.http_port, self.proc)
        except Exception:
            self.proc.kill()
            self.proc.wait()
            raise

    def stop(self, kill=False):
        # A server killed mid-stream is killed before its channel closes: a client that leaves an import
        # stream keeps what the stream applied (it is committed), so the server must not see its client
        # leave first. A server stopped in order sees its client leave first, so that its stop has no
        # open connection to wind down.
        if kill and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.channel.close()
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def http(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http_port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    # Directory calls.
    def set_manifest(self, text):
        from brevane.directory.model.v3 import model_pb2
        call = self.channel.stream_unary("/brevane.directory.model.v3.Model/SetManifest",
                                         request_serializer=model_pb2.SetManifestRequest.SerializeToString,
                                         response_deserializer=model_pb2.SetManifestResponse.FromString)
        call(iter([model_pb2.SetManifestRequest(body=model_pb2.Body(data=text))]), timeout=30)

    def import_stream(self, requests):
        from brevane.directory.importer.v3 import importer_pb2
        call = self.channel.stream_stream("/brevane.directory.importer.v3.Importer/Import",
                                          request_serializer=importer_pb2.ImportRequest.SerializeToString,
                                          response_deserializer=importer_pb2.ImportResponse.FromString)
        return list(call(iter(requests), timeout=120))

    def open_import(self, requests, timeout=60):
        """An import stream over the requests (any iterable), its responses read as they come."""
        from brevane.directory.importer.v3 import importer_pb2
        call = self.channel.stream_stream("/brevane.directory.importer.v3.Importer/Import",
                                          request_serializer=importer_pb2.ImportRequest.SerializeToString,
                                          response_deserializer=importer_pb2.ImportResponse.FromString)
        return call(requests, timeout=timeout)

    def set_relation(self, relation, timeout):
        from brevane.directory.writer.v3 import writer_pb2
        call = self.channel.unary_unary("/brevane.directory.writer.v3.Writer/SetRelation",
                                        request_serializer=writer_pb2.SetRelationRequest.SerializeToString,
                                        response_deserializer=writer_pb2.SetRelationResponse.FromString)
        return call(writer_pb2.SetRelationRequest(relation=relation), timeout=timeout)

    def export(self, options):
        from brevane.directory.exporter.v3 import exporter_pb2
        call = self.channel.unary_stream("/brevane.directory.exporter.v3.Exporter/Export",
                                         request_serializer=exporter_pb2.ExportRequest.SerializeToString,
                                         response_deserializer=exporter_pb2.ExportResponse.FromString)
        return list(call(exporter_pb2.ExportRequest(options=options), timeout=60))

    def access(self, method, req, resp_cls):
        call = self.channel.unary_unary("/authzen.access.v1.Access/%s" % method,
                                        request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=resp_cls.FromString)
        return call(req, timeout=30)


def obj(t, i):
    from brevane.directory.common.v3 import common_pb2
    from brevane.directory.importer.v3 import importer_pb2
    return importer_pb2.ImportRequest(op_code=importer_pb2.OPCODE_SET, object=common_pb2.Object(type=t, id=i))


def rel(ot, oid, r, st, sid, srel=""):
    from brevane.directory.common.v3 import common_pb2
    from brevane.directory.importer.v3 import importer_pb2
    return importer_pb2.ImportRequest(op_code=importer_pb2.OPCODE_SET, relation=common_pb2.Relation(
        object_type=ot, object_id=oid, relation=r, subject_type=st, subject_id=sid, subject_relation=srel))


def data():
    return [obj("user", u) for u in ("ann", "bob", "cid", "dee")] + \
        [obj("group", "eng"), obj("record", "r1"), obj("record", "r2"), obj("record", "r3")] + [
        rel("group", "eng", "member", "user", "bob"),
        rel("record", "r1", "owner", "user", "ann"),
        rel("record", "r1", "viewer", "user", "ann"),
        rel("record", "r1", "viewer", "group", "eng", "member"),
        rel("record", "r2", "parent", "record", "r1"),
        rel("record", "r3", "viewer", "user", "*"),
    ]


class AccessEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        gen = os.path.join(cls.tmp.name, "gen")
        os.makedirs(gen)
        subprocess.run(["protoc", "-I" + SRC, "-I" + os.path.join(SRC, "brevane/googleapis"), "-I/usr/include",
                        "--python_out=" + gen] + PROTOS, check=True)
        sys.path.insert(0, gen)
        os.makedirs(os.path.join(cls.tmp.name, "a"))
        cls.a = Server(os.path.join(cls.tmp.name, "a"))
        cls.a.set_manifest(MANIFEST)
        out = cls.a.import_stream(data())
        cls.counters = out

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.tmp.cleanup()

    def test_import_counters(self):
        final = self.counters[-1]
        self.assertEqual((final.object.recv, final.object.set, final.object.error), (8, 8, 0))
        self.assertEqual((final.relation.recv, final.relation.set, final.relation.error), (6, 6, 0))
        kinds = sorted(m.counter.type for m in self.counters[:-1])
        self.assertEqual(kinds, ["object", "relation"])

    def test_evaluation_over_rest_and_grpc(self):
        from brevane.authzen.access.v1 import access_pb2 as az
        cases = [
            ("ann", "can_read", "r1", True), ("bob", "can_read", "r1", True), ("cid", "can_read", "r1", False),
            ("ann", "can_read", "r2", True), ("ann", "can_write", "r1", True), ("bob", "can_write", "r1", False),
            ("ann", "can_delete", "r1", True), ("dee", "can_read", "r3", True), ("ann", "viewer", "r1", True),
        ]
        for user, action, record, want in cases:
            with self.subTest(user=user, action=action, record=record):
                body = {"subject": {"type": "user", "id": user, "properties": {"x": 1}},
                        "action": {"name": action}, "resource": {"type": "record", "id": record},
                        "context": {"time": "2024-01-01T00:00:00Z"}}
                status, resp = self.a.http("POST", "/access/v1/evaluation", body)
                self.assertEqual(status, 200)
                self.assertIs(resp["decision"], want)
                grpc_resp = self.a.access("Evaluation", az.EvaluationRequest(
                    subject=az.Subject(type="user", id=user), action=az.Action(name=action),
                    resource=az.Resource(type="record", id=record)), az.EvaluationResponse)
                self.assertEqual(grpc_resp.decision, want)
        # Unanswerable requests are a false decision with a reason, never a call error.
        for body in ({}, {"subject": {"type": "user", "id": "ann"}, "action": {"name": "can_fly"},
                          "resource": {"type": "record", "id": "r1"}}):
            status, resp = self.a.http("POST", "/access/v1/evaluation", body)
            self.assertEqual(status, 200)
            self.assertIs(resp["decision"], False)
            self.assertTrue(resp["context"]["reason"])

    def test_evaluations(self):
        body = {"subject": {"type": "user", "id": "ann"}, "action": {"name": "can_read"},
                "options": {"evaluations_semantic": "deny_on_first_deny"},
                "evaluations": [{"resource": {"type": "record", "id": "r1"}},
                                {"resource": {"type": "record", "id": "r9"}},
                                {"action": {"name": "can_write"}, "resource": {"type": "record", "id": "r2"}},
                                {"resource": {"type": "record", "id": "r2"}}]}
        status, resp = self.a.http("POST", "/access/v1/evaluations", body)
        self.assertEqual(status, 200)
        self.assertEqual([e["decision"] for e in resp["evaluations"]], [True, False, False, True])
        status, resp = self.a.http("POST", "/access/v1/evaluations", {"subject": {"type": "user", "id": "ann"},
                                                                      "evaluations": []})
        self.assertEqual((status, resp.get("evaluations", [])), (200, []))
        # A semantic the API does not define is refused, not read as the default.
        body["options"] = {"evaluations_semantic": "bogus"}
        status, resp = self.a.http("POST", "/access/v1/evaluations", body)
        self.assertEqual(status, 400)
        self.assertIn("E20015", json.dumps(resp))
        self.assertIn("evaluations_semantic", resp["message"])

    def test_page_tokens_are_the_servers_own(self):
        # The server's own token continues a listing, also handed back without a size; any other text is
        # refused (E20041) instead of being read as the key to start at.
        status, first = self.a.http("GET", "/api/v3/directory/objects?object_type=user&page.size=2")
        self.assertEqual(status, 200)
        token = first["page"]["next_token"]
        self.assertTrue(token)
        status, rest = self.a.http("GET", "/api/v3/directory/objects?object_type=user&page.token=" + token)
        self.assertEqual(status, 200, rest)
        self.assertEqual([o["id"] for o in first["results"] + rest["results"]], ["ann", "bob", "cid", "dee"])
        for bad in ("garbage", "user:cid", token[:-3]):
            status, resp = self.a.http("GET", "/api/v3/directory/objects?object_type=user&page.size=2&page.token=" +
                                       bad)
            self.assertEqual(status, 400, bad)
            self.assertIn("E20041", json.dumps(resp))

    def test_searches(self):
        status, resp = self.a.http("POST", "/access/v1/search/subject", {
            "subject": {"type": "user"}, "action": {"name": "can_read"}, "resource": {"type": "record", "id": "r1"},
            "page": {"limit": 1}})
        self.assertEqual(status, 200)
        self.assertEqual(sorted(r["id"] for r in resp["results"]), ["ann", "bob"])
        self.assertEqual(resp["page"], {"next_token": ""})
        status, resp = self.a.http("POST", "/access/v1/search/resource", {
            "subject": {"type": "user", "id": "ann"}, "action": {"name": "can_read"}, "resource": {"type": "record"}})
        self.assertEqual(status, 200)
        self.assertEqual(sorted(r["id"] for r in resp["results"]), ["r1", "r2", "r3"])
        self.assertEqual({r["type"] for r in resp["results"]}, {"record"})
        status, resp = self.a.http("POST", "/access/v1/search/action", {
            "subject": {"type": "user", "id": "bob"}, "resource": {"type": "record", "id": "r1"}})
        self.assertEqual(status, 200)
        self.assertEqual(resp["results"], [{"name": "can_read"}])
        # A subject search without the resource id is refused; an unknown type too.
        status, resp = self.a.http("POST", "/access/v1/search/subject", {
            "subject": {"type": "user"}, "action": {"name": "can_read"}, "resource": {"type": "record"}})
        self.assertEqual(status, 400)
        self.assertIn("E20015", json.dumps(resp))
        status, resp = self.a.http("POST", "/access/v1/search/action", {
            "subject": {"type": "user", "id": "bob"}, "resource": {"type": "folder", "id": "f"}})
        self.assertEqual(status, 404)
        # The same over gRPC.
        from brevane.authzen.access.v1 import access_pb2 as az
        r = self.a.access("ActionSearch", az.ActionSearchRequest(
            subject=az.Subject(type="user", id="ann"), resource=az.Resource(type="record", id="r1")),
            az.ActionSearchResponse)
        self.assertEqual(sorted(a.name for a in r.results), ["can_delete", "can_read", "can_write"])
        r = self.a.access("SubjectSearch", az.SubjectSearchRequest(
            subject=az.Subject(type="user"), action=az.Action(name="can_write"),
            resource=az.Resource(type="record", id="r1")), az.SubjectSearchResponse)
        self.assertEqual([(s.type, s.id) for s in r.results], [("user", "ann")])

    def test_well_known_configuration(self):
        status, resp = self.a.http("GET", "/.well-known/authzen-configuration")
        self.assertEqual(status, 200)
        base = "http://127.0.0.1:%d" % self.a.http_port
        self.assertEqual(resp["policy_decision_point"], base)
        self.assertEqual(resp["access_evaluation_endpoint"], base + "/access/v1/evaluation")
        self.assertEqual(resp["search_action_endpoint"], base + "/access/v1/search/action")

    def test_export_imports_into_a_second_server(self):
        exported = self.a.export(24)
        self.assertEqual(sum(1 for m in exported if m.HasField("object")), 8)
        self.assertEqual(sum(1 for m in exported if m.HasField("relation")), 6)
        stats = self.a.export(88)
        self.assertEqual(len(stats), 1)
        self.assertEqual(stats[0].stats["object_types"]["user"]["_obj_count"], 4)
        from brevane.directory.importer.v3 import importer_pb2
        folder = os.path.join(self.tmp.name, "b")
        os.makedirs(folder)
        b = Server(folder)
        try:
            b.set_manifest(MANIFEST)
            reqs = []
            for m in exported:
                if m.HasField("object"):
                    reqs.append(importer_pb2.ImportRequest(op_code=importer_pb2.OPCODE_SET, object=m.object))
                else:
                    reqs.append(importer_pb2.ImportRequest(op_code=importer_pb2.OPCODE_SET, relation=m.relation))
            final = b.import_stream(reqs)[-1]
            self.assertEqual((final.object.set, final.relation.set), (8, 6))
            strip = lambda ms: sorted((m.object.type, m.object.id) if m.HasField("object") else
                                      (m.relation.object_id, m.relation.relation, m.relation.subject_id)
                                      for m in ms)
            self.assertEqual(strip(b.export(24)), strip(exported))
            status, resp = b.http("POST", "/access/v1/evaluation", {
                "subject": {"type": "user", "id": "bob"}, "action": {"name": "can_read"},
                "resource": {"type": "record", "id": "r2"}})
            self.assertIs(resp["decision"], True)
        finally:
            b.stop()

    def test_kill_mid_import_keeps_acknowledged_imports(self):
        folder = os.path.join(self.tmp.name, "c")
        os.makedirs(folder)
        c = Server(folder)
        c.set_manifest(MANIFEST)
        acknowledged = [rel("record", "k%d" % i, "viewer", "user", "u%d" % i) for i in range(2000)]
        final = c.import_stream(acknowledged)[-1]
        self.assertEqual(final.relation.set, 2000)

        # A second stream that never ends: the server is killed while it runs.
        import threading
        sent = threading.Event()

        def endless():
            i = 0
            while True:
                yield rel("record", "x%d" % i, "viewer", "user", "u%d" % i)
                i += 1
                if i == 5000:
                    sent.set()
                time.sleep(0 if i % 100 else 0.001)

        from brevane.directory.importer.v3 import importer_pb2
        call = c.channel.stream_stream("/brevane.directory.importer.v3.Importer/Import",
                                       request_serializer=importer_pb2.ImportRequest.SerializeToString,
                                       response_deserializer=importer_pb2.ImportResponse.FromString)
        responses = call(endless(), timeout=60)
        self.assertTrue(sent.wait(30))
        c.stop(kill=True)
        with self.assertRaises(Exception):
            list(responses)

        c2 = Server(folder, c.db_path)
        try:
            status, resp = c2.http("POST", "/access/v1/evaluation", {
                "subject": {"type": "user", "id": "u1999"}, "action": {"name": "viewer"},
                "resource": {"type": "record", "id": "k1999"}})
            self.assertIs(resp["decision"], True)
            relations = [m for m in c2.export(16)]
            keys = {m.relation.object_id for m in relations}
            self.assertTrue(all("k%d" % i in keys for i in range(2000)))
            # The killed stream was never acknowledged: none or all of it, nothing in between.
            self.assertIn(len(relations), (2000,))
        finally:
            c2.stop()

    def test_silent_import_stream_holds_no_write_back_for_long(self):
        # One client opens an import that keeps nothing of its stream (as one past the kept bound), sends a
        # request and then nothing while keeping the stream open. Writes over gRPC and REST meanwhile wait
        # at most about the write-delay bound: the import is refused then, with nothing of it kept. A stream
        # that stays silent on its own is ended after the idle timeout.
        import grpc
        import threading
        folder = os.path.join(self.tmp.name, "d")
        os.makedirs(folder)
        d = Server(folder, directory="  import_idle_timeout: 1500ms\n  import_max_write_delay: 300ms\n"
                                     "  import_stage_bytes: 0\n")
        release = threading.Event()
        try:
            d.set_manifest(MANIFEST)

            def silent(first):
                yield from first
                release.wait(30)

            # A request the model refuses is answered at once: the stream then holds the writer.
            stream = d.open_import(silent([rel("nosuch", "x", "viewer", "user", "u"),
                                           rel("record", "held", "viewer", "user", "ann")]))
            first = next(stream)
            self.assertTrue(first.HasField("status"))
            from brevane.directory.common.v3 import common_pb2
            times, errors = [], []

            def write(i, rest):
                start = time.time()
                try:
                    if rest:
                        status, _ = d.http("POST", "/api/v3/directory/relation", {"relation": {
                            "object_type": "record", "object_id": "w%d" % i, "relation": "viewer",
                            "subject_type": "user", "subject_id": "ann"}})
                        if status != 200:
                            errors.append(status)
                    else:
                        d.set_relation(common_pb2.Relation(object_type="record", object_id="w%d" % i,
                                                           relation="viewer", subject_type="user",
                                                           subject_id="ann"), timeout=10)
                except Exception as e:  # noqa: BLE001 - every failure is one to report
                    errors.append(repr(e))
                times.append(time.time() - start)

            writers = [threading.Thread(target=write, args=(i, i % 2 == 1)) for i in range(8)]
            for w in writers:
                w.start()
            for w in writers:
                w.join(30)
            self.assertEqual(errors, [])
            self.assertLess(max(times), 3.0, times)
            with self.assertRaises(grpc.RpcError) as refused:
                list(stream)
            self.assertEqual(refused.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED, refused.exception.details())
            self.assertIn("held other directory writes back for more than 300ms", refused.exception.details())

            # Silent on its own: ended after the idle timeout; what it sent is not kept.
            start = time.time()
            with self.assertRaises(grpc.RpcError) as idle:
                list(d.open_import(silent([rel("record", "idle", "viewer", "user", "ann")])))
            self.assertEqual(idle.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
            self.assertIn("idle for 1500ms", idle.exception.details())
            self.assertLess(time.time() - start, 10)
            ids = {m.relation.object_id for m in d.export(16)}
            self.assertEqual(ids, {"w%d" % i for i in range(8)})
        finally:
            release.set()
            d.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
