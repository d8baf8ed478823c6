#!/usr/bin/python3
"""The directory's services on a running ostreld, seen by outside clients: server reflection and every
method over gRPC (python grpcio), every REST route over HTTP (urllib and curl).

Usage: api_test.py <ostreld binary> <source root>
"""
import http.client
import json
import os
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
    "brevane/directory/reader/v3/reader.proto", "brevane/directory/writer/v3/writer.proto",
    "brevane/directory/model/v3/model.proto", "brevane/directory/importer/v3/importer.proto",
    "brevane/directory/exporter/v3/exporter.proto",
]
SERVICES = {
    "brevane.directory.reader.v3.Reader": 10,
    "brevane.directory.writer.v3.Writer": 4,
    "brevane.directory.model.v3.Model": 3,
    "brevane.directory.importer.v3.Importer": 1,
    "brevane.directory.exporter.v3.Exporter": 1,
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("ostreld exited with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("port %d not answering" % port)


class DirectoryAPI(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        gen = os.path.join(cls.tmp.name, "gen")
        os.makedirs(gen)
        subprocess.run(["protoc", "-I" + SRC, "-I" + os.path.join(SRC, "brevane/googleapis"), "-I/usr/include",
                        "--python_out=" + gen] + PROTOS, check=True)
        # The reflection protocol, under a module name that does not shadow the grpc package.
        refl = os.path.join(cls.tmp.name, "refl")
        os.makedirs(os.path.join(refl, "reflproto"))
        with open("/usr/share/grpc-proto/grpc/reflection/v1/reflection.proto") as src, \
                open(os.path.join(refl, "reflproto", "reflection.proto"), "w") as dst:
            dst.write(src.read())
        subprocess.run(["protoc", "-I" + refl, "--python_out=" + gen, "reflproto/reflection.proto"], check=True)
        sys.path.insert(0, gen)
        cls.grpc_port, cls.http_port = free_port(), free_port()
        cfg = os.path.join(cls.tmp.name, "ostrel.yaml")
        grpc_addr = "127.0.0.1:%d" % cls.grpc_port
        services = "".join('    %s:\n      grpc:\n        listen_address: "%s"\n' % (n, grpc_addr)
                           for n in ("writer", "model", "importer", "exporter"))
        with open(cfg, "w") as f:
            f.write("""version: 2
logging:
  prod: true
  log_level: error
directory:
  db_path: %s/directory.db
remote_directory:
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
%s""" % (cls.tmp.name, grpc_addr, grpc_addr, cls.http_port, services))
        cls.proc = subprocess.Popen([OSTRELD, "run", "-c", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_port(cls.grpc_port, cls.proc)
            wait_port(cls.http_port, cls.proc)
        except Exception:
            cls.proc.kill()
            raise
        import grpc
        cls.grpc = grpc
        cls.channel = grpc.insecure_channel(grpc_addr)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.proc.terminate()
        try:
            cls.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
        cls.tmp.cleanup()

    def reflect(self, request):
        from reflproto import reflection_pb2
        call = self.channel.stream_stream(
            "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
            request_serializer=reflection_pb2.ServerReflectionRequest.SerializeToString,
            response_deserializer=reflection_pb2.ServerReflectionResponse.FromString)
        return list(call(iter([request]), timeout=10))[0]

    def test_reflection_lists_the_five_services(self):
        from reflproto import reflection_pb2
        from google.protobuf import descriptor_pb2
        resp = self.reflect(reflection_pb2.ServerReflectionRequest(list_services=""))
        names = {s.name for s in resp.list_services_response.service}
        for name in SERVICES:
            self.assertIn(name, names)
        # The descriptors a reflecting client sees carry the names, numbers, reserved ranges, JSON
        # names and HTTP rules of the protocol files.
        resp = self.reflect(reflection_pb2.ServerReflectionRequest(file_containing_symbol="brevane.directory.reader.v3.Reader"))
        files = [descriptor_pb2.FileDescriptorProto.FromString(b)
                 for b in resp.file_descriptor_response.file_descriptor_proto]
        reader = [f for f in files if f.name == "brevane/directory/reader/v3/reader.proto"][0]
        self.assertEqual(reader.package, "brevane.directory.reader.v3")
        self.assertEqual([m.name for m in reader.service[0].method],
                         ["GetObject", "GetObjectMany", "GetObjects", "GetRelation", "GetRelations", "Check",
                          "Checks", "CheckPermission", "CheckRelation", "GetGraph"])
        graph = [m for m in reader.message_type if m.name == "GetGraphRequest"][0]
        self.assertEqual([(r.start, r.end) for r in graph.reserved_range], [(1, 2), (2, 3)])
        self.assertEqual(list(graph.reserved_name), ["anchor_type", "anchor_id"])
        rels = [m for m in reader.message_type if m.name == "GetRelationsRequest"][0]
        self.assertIn("with_empty_subject_relation", [f.json_name for f in rels.field])

    # Methods that answer UNIMPLEMENTED by design; the services built over the store answer every
    # other method themselves. The importer and the exporter may still be the unimplemented base.
    OBSOLETE = {"CheckPermission": "check permission is obsolete, use check instead",
                "CheckRelation": "check relation is obsolete, use check instead"}
    PENDING = ("brevane.directory.importer.v3.Importer", "brevane.directory.exporter.v3.Exporter")

    def test_every_method_reaches_its_service(self):
        import importlib
        for full, count in SERVICES.items():
            pkg = full.rsplit(".", 1)[0].split(".")[-2]
            mod = importlib.import_module("brevane.directory.%s.v3.%s_pb2" % (pkg, pkg))
            svc = mod.DESCRIPTOR.services_by_name[full.rsplit(".", 1)[1]]
            self.assertEqual(len(svc.methods), count)
            for m in svc.methods:
                with self.subTest(method=m.full_name):
                    path = "/%s/%s" % (full, m.name)
                    ser = lambda msg: msg.SerializeToString()
                    req_cls = getattr(mod, m.input_type.name) if m.input_type.file == mod.DESCRIPTOR else None
                    if req_cls is None:
                        # The request type of every directory method is declared in its own file.
                        self.fail("request type of %s outside its file" % m.full_name)
                    kinds = {(False, False): self.channel.unary_unary, (False, True): self.channel.unary_stream,
                             (True, False): self.channel.stream_unary, (True, True): self.channel.stream_stream}
                    call = kinds[(m.client_streaming, m.server_streaming)](path, request_serializer=ser,
                                                                            response_deserializer=lambda b: b)
                    arg = iter([req_cls()]) if m.client_streaming else req_cls()
                    try:
                        result = call(arg, timeout=10)
                        if m.server_streaming:
                            list(result)
                        code, details = self.grpc.StatusCode.OK, ""
                    except self.grpc.RpcError as e:
                        code, details = e.code(), e.details() or ""
                    if m.name in self.OBSOLETE:
                        self.assertEqual(code, self.grpc.StatusCode.UNIMPLEMENTED)
                        self.assertIn(self.OBSOLETE[m.name], details)
                    elif full not in self.PENDING:
                        self.assertNotIn("method %s not implemented" % m.name, details)

    def test_undecodable_request_is_an_invalid_argument(self):
        call = self.channel.unary_unary("/brevane.directory.writer.v3.Writer/SetObject",
                                        request_serializer=lambda b: b, response_deserializer=lambda b: b)
        with self.assertRaises(self.grpc.RpcError) as ctx:
            call(b"\x0a\x02\x08", timeout=10)
        self.assertEqual(ctx.exception.code(), self.grpc.StatusCode.INVALID_ARGUMENT)
        self.assertIn("grpc: failed to unmarshal the received message: unexpected EOF", ctx.exception.details())

    def http(self, method, path, body=None, headers=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http_port, path), data=body, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def test_every_route_reaches_its_method(self):
        routes = [
            ("GET", "/api/v3/directory/object/user/alice?with_relations=true", None, "GetObject"),
            ("POST", "/brevane.directory.reader.v3.Reader/GetObjectMany", b'{"param":[]}', "GetObjectMany"),
            ("GET", "/api/v3/directory/objects?page.size=10", None, "GetObjects"),
            ("GET", "/api/v3/directory/relation?object_type=doc", None, "GetRelation"),
            ("GET", "/api/v3/directory/relations", None, "GetRelations"),
            ("POST", "/api/v3/directory/check", b'{"object_type":"doc"}', "Check"),
            ("POST", "/api/v3/directory/checks", b'{"checks":[{}]}', "Checks"),
            ("POST", "/api/v3/directory/check/permission", b"{}", "CheckPermission"),
            ("POST", "/api/v3/directory/check/relation", b"{}", "CheckRelation"),
            ("GET", "/api/v3/directory/graph/doc/viewer/user?object_id=1", None, "GetGraph"),
            ("POST", "/api/v3/directory/object", b'{"object":{"type":"user","id":"a"}}', "SetObject"),
            ("DELETE", "/api/v3/directory/object/user/alice", None, "DeleteObject"),
            ("POST", "/api/v3/directory/relation", b'{"relation":{}}', "SetRelation"),
            ("DELETE", "/api/v3/directory/relation?object_type=doc", None, "DeleteRelation"),
            ("DELETE", "/api/v3/directory/manifest", None, "DeleteManifest"),
            ("GET", "/api/v3/directory/manifest", None, "GetManifest"),
            ("POST", "/api/v3/directory/manifest", b"model:\n  version: 3\n", "SetManifest"),
        ]
        for method, path, body, grpc_method in routes:
            with self.subTest(route=method + " " + path):
                status, raw, headers = self.http(method, path, body, {"Content-Type": "application/json"})
                if grpc_method in self.OBSOLETE:
                    self.assertEqual(status, 501)
                    answer = json.loads(raw)
                    self.assertEqual(answer["code"], 12)
                    self.assertIn(self.OBSOLETE[grpc_method], answer["message"])
                else:
                    self.assertNotEqual(status, 501, raw)
                    self.assertNotIn(b"not implemented", raw)
        # HEAD has no body to read the error from; its status alone.
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=10)
        conn.request("HEAD", "/api/v3/directory/manifest")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_gateway_refusals_with_curl(self):
        base = "http://127.0.0.1:%d" % self.http_port
        cases = [
            (["-X", "GET", base + "/api/v3/directory/relations?page.size=abc"], 400),
            (["-X", "GET", base + "/api/v3/directory/objects?object_type=a&object_type=b"], 400),
            (["-X", "POST", "-d", '{"object_type":', base + "/api/v3/directory/check"], 400),
            (["-X", "GET", base + "/api/v3/directory/object/user"], 404),
            (["-X", "GET", base + "/api/v3/importer"], 404),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"] + args,
                                     capture_output=True, text=True, check=True)
                self.assertEqual(int(out.stdout), want)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
