// The two configuration templates. They differ only in the pexo section's local_bundles and config
// parts; {{ .Name }} reads a generator parameter.
#include <string>
#include <string_view>

#include "ostrel/configgen/configgen.h"

namespace ostrel::configgen {
namespace {

// Ends at the "services:" key, so the text from Services() must follow directly, indented four
// spaces. The ${...} references are plain text to GenerateConfig, which acts only on "{{", and
// they are replaced when the configuration is loaded. db_path is single-quoted, so a config name
// is escaped by doubling its single quotes. The remote_directory address uses the reader's port,
// 9292, and has to change together with it.
constexpr std::string_view kHead = R"(# yaml-language-server: $schema=https://schemas.ostrel.dev/ostrel/config-v2.json
---

# config schema version
version: {{ .Version }}

# logger settings.
logging:
  prod: true
  log_level: info
  grpc_log_level: info

directory:
  db_path: '${OSTREL_DB_DIR}/{{ .ConfigName }}.db'
  request_timeout: 5s # set as default, 5 secs.

# remote directory is used to resolve the identity for the authorizer.
remote_directory:
  address: "0.0.0.0:9292" # the reader's address, so that identities resolve against the local directory.
  insecure: false # the reader's certificate is checked against ca_cert_path
  no_tls: false
  no_proxy: false
  api_key: ""
  token: ""
  client_cert_path: ""
  client_key_path: ""
  ca_cert_path: '${OSTREL_CERTS_DIR}/grpc-ca.crt' # the development CA; clear it for a directory with public certificates
  headers: {}

# default jwt validation configuration
jwt:
  acceptable_time_skew_seconds: 5 # set as default, 5 secs
  # the issuers whose tokens the server accepts; with none listed, JWT identities are refused.
  # allowed_issuers:
  #   - https://issuer.example.com
  allowed_issuers: []
  cache_refresh_min_interval: 5m
  cache_refresh_max_interval: 15m
  expected_audience: ""

# authentication configuration
auth:
  keys: []
  # - "<API key>"
  # - "<Another API key>"
  options:
    default:
      enable_api_key: false
      enable_anonymous: true
    overrides:
      paths:
        - /brevane.authorizer.v2.Authorizer/Info
        - /grpc.reflection.v1.ServerReflection/ServerReflectionInfo
        - /grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo
      override:
        enable_api_key: false
        enable_anonymous: true

api:
  health:
    listen_address: "0.0.0.0:9494"
  metrics:
    listen_address: "0.0.0.0:9696"
    zpages: true
  services:
)";

// One service: name, needs, gRPC address, gateway address (empty for none), extra origin, timeout line.
std::string Service(std::string_view name, std::string_view needs, std::string_view grpc, std::string_view gateway,
                    bool extra_origin, bool timeout) {
  // Indentation is part of the result: the name sits four spaces in, under "services:", and its
  // settings six. A line with other spacing would move to another parent or break the YAML.
  std::string s = "    " + std::string(name) + ":\n";
  // A service names at most one other here, though the setting is written as a list.
  if (!needs.empty()) s += "      needs:\n        - " + std::string(needs) + "\n";
  s += "      grpc:\n";
  if (timeout) s += "        connection_timeout_seconds: 2\n";
  s += "        listen_address: \"" + std::string(grpc) + "\"\n";
  s += "        fqdn: \"\"\n";
  s += "        certs:\n";
  s += "          tls_key_path: '${OSTREL_CERTS_DIR}/grpc.key'\n";
  s += "          tls_cert_path: '${OSTREL_CERTS_DIR}/grpc.crt'\n";
  s += "          tls_ca_cert_path: '${OSTREL_CERTS_DIR}/grpc-ca.crt'\n";
  // With no gateway address the whole section is left out, so a service such as exporter has just
  // its gRPC listener.
  if (gateway.empty()) return s;
  s += "      gateway:\n";
  s += "        listen_address: \"" + std::string(gateway) + "\"\n";
  s += "        fqdn: \"\"\n";
  s += "        allowed_headers:\n";
  // These names are quoted in the output, as are the methods below; the origins are written bare,
  // which YAML accepts because their colons are not followed by a space.
  for (const char* h : {"Authorization", "Content-Type", "If-Match", "If-None-Match", "Depth"})
    s += "          - \"" + std::string(h) + "\"\n";
  s += "        allowed_methods:\n";
  for (const char* m : {"GET", "POST", "HEAD", "DELETE", "PUT", "PATCH", "PROFIND", "MKCOL", "COPY", "MOVE"}) {
    s += "          - \"" + std::string(m) + "\"\n";
  }
  s += "        allowed_origins:\n";
  for (const char* o : {"http://localhost", "http://localhost:*", "https://localhost", "https://localhost:*"}) {
    s += "          - " + std::string(o) + "\n";
  }
  // The wildcard stands for the port, as in the localhost entries above.
  if (extra_origin) s += "          - https://0.0.0.0:*\n";
  s += "        certs:\n";
  s += "          tls_key_path: '${OSTREL_CERTS_DIR}/gateway.key'\n";
  s += "          tls_cert_path: '${OSTREL_CERTS_DIR}/gateway.crt'\n";
  s += "          tls_ca_cert_path: '${OSTREL_CERTS_DIR}/gateway-ca.crt'\n";
  s += "        http: false\n";
  s += "        read_timeout: 2s\n";
  s += "        read_header_timeout: 2s\n";
  s += "        write_timeout: 2s\n";
  s += "        idle_timeout: 30s\n";
  return s;
}

std::string Services() {
  return Service("console", "", "0.0.0.0:8081", "0.0.0.0:8080", true, false) +
         Service("model", "", "0.0.0.0:9292", "0.0.0.0:9393", false, false) +
         Service("reader", "model", "0.0.0.0:9292", "0.0.0.0:9393", true, false) +
         Service("writer", "model", "0.0.0.0:9292", "0.0.0.0:9393", false, false) +
         Service("exporter", "", "0.0.0.0:9292", "", false, false) +
         Service("importer", "model", "0.0.0.0:9292", "", false, false) +
         Service("authorizer", "reader", "0.0.0.0:8282", "0.0.0.0:8383", true, true);
}

// Starts with a line break, which leaves a blank line after the services. The unindented "pexo:"
// key then closes the api section, and the bundle part that follows continues at two spaces.
constexpr std::string_view kPexoHead = R"(
pexo:
  instance_id: "-"
  graceful_shutdown_period_seconds: 2
  # max_plugin_wait_time_seconds: 30 set as default
)";

constexpr std::string_view kLocalBundles = R"(  local_bundles:
    local_policy_image: {{ .Resource }}
    watch: true
    skip_verification: true
  config:
)";

// Here "config:" already has content, and kPlugins adds further keys at the same four-space level.
// The bundle refers to its registry by the key policy-registry, so both places must keep the same
// name. PolicyName is used as a map key and gets quotes when it is not a plain word; the URL and
// resource sit inside double quotes and are escaped for those.
constexpr std::string_view kRemoteBundles = R"(  local_bundles:
    paths: []
    skip_verification: true
  config:
    services:
      policy-registry:
        url: "{{ .PolicyRegistry }}"
        type: "oci"
        response_header_timeout_seconds: 15
    bundles:
      {{ .PolicyName }}:
        service: policy-registry
        resource: "{{ .Resource }}"
        persist: false
        config:
          polling:
            min_delay_seconds: 60
            max_delay_seconds: 120
)";

// Shared by both templates, so its keys must fit under "config:" after either bundle part. The
// values sit in single quotes, where a line break in a value is dropped. The registry fields are
// empty when the resource did not parse as a reference. GetPaths reports the log's filename only
// once "enabled" is true.
constexpr std::string_view kPlugins = R"(    decision_logs:
      console: false
    plugins:
      ostrel_file_decision_logger:
        enabled: false
        logger:
          filename: '${OSTREL_DECISIONS_DIR}/{{ .ConfigName }}.json'
          max_size: 100
          max_age: 0
          max_backups: 0
          local_time: false
          compress: false
        policy_info:
          policy_name: '{{ .PolicyName }}'
          registry_service: '{{ .RegistryService }}'
          registry_image: '{{ .RegistryImage }}'
          registry_tag: '{{ .RegistryTag }}'
          digest: ''
      brevane_edge:
        enabled: false
        addr: "" # gRPC address (host:port) of the remote directory to follow
        apikey: "" # API key sent to the remote directory
        timeout: 5 # connection timeout in seconds: how long a task waits for the remote directory to answer
        sync_interval: 1 # minutes of one cycle of four runs (one DIFF, three WATERMARK), one run every sync_interval x 15 s
        insecure: false # true skips verification of the remote directory's certificate
        page_size: 0 # accepted and not used
        client_cert_path: "" # client certificate for mutual TLS
        client_key_path: "" # key of the client certificate
        ca_cert_path: "" # CA certificate that verifies the remote directory
        no_tls: false # plain text connection
        no_proxy: false # ignore the proxy settings of the environment
        headers: {} # extra headers sent with every call
)";

// The text is joined on the first call, and C++ makes that initialisation safe across threads. The
// string is never deleted, so views of it stay valid even while other static objects are destroyed
// at exit.
const std::string& LocalText() {
  static const std::string* t = new std::string(std::string(kHead) + Services() + std::string(kPexoHead) +
                                                std::string(kLocalBundles) + std::string(kPlugins));
  return *t;
}
const std::string& RemoteText() {
  // The order of the parts matters, because each one continues at the indentation where the
  // previous one stopped. It matches LocalText except for the bundle part.
  static const std::string* t = new std::string(std::string(kHead) + Services() + std::string(kPexoHead) +
                                                std::string(kRemoteBundles) + std::string(kPlugins));
  return *t;
}

}  // namespace

// Returns a view of the shared text, so callers own nothing and repeated calls build nothing new.
std::string_view LocalImageTemplate() { return LocalText(); }
std::string_view RemoteBundleTemplate() { return RemoteText(); }

}  // namespace ostrel::configgen
