// Starts ostreld on free loopback ports from a temporary configuration and stops it again.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// One HTTP request; over TLS the server's certificate is checked against `ca` (PEM). Answers
// {status, ok, headers, body (the bytes as received, not decoded), text()}.
export function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const send = url.startsWith('https:') ? httpsRequest : httpRequest;
    const req = send(url, { method, headers, ca }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('error', reject);
      res.on('end', () => {
        const bytes = Buffer.concat(parts);
        const status = res.statusCode;
        resolve({ status, ok: status >= 200 && status < 300, headers: res.headers, body: bytes, text: () => bytes.toString('utf8') });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// `certs`: the folder of the development certificates, whose gateway set every gateway then serves
// TLS with; without it the gateways speak plain HTTP.
function config(dir, p, policies, keys, certs) {
  const tls = certs
    ? '        certs:\n' +
      ['key', 'cert', 'ca_cert'].map((k) => `          tls_${k}_path: "${join(certs, { key: 'gateway.key', cert: 'gateway.crt', ca_cert: 'gateway-ca.crt' }[k])}"\n`).join('')
    : '        http: true\n';
  const svc = (grpc, gw) => `      grpc:\n        listen_address: "127.0.0.1:${grpc}"\n` + (gw ? `      gateway:\n        listen_address: "127.0.0.1:${gw}"\n${tls}` : '');
  return `version: 2
logging:
  prod: true
  log_level: warn
directory:
  db_path: "${join(dir, 'directory.db')}"
remote_directory:
  address: "127.0.0.1:${p.dirGrpc}"
  no_tls: true
${keys.length ? `  api_key: "${keys[0]}"\n` : ''}pexo:
  instance_id: "console-test"
  local_bundles:
    paths:
      - "${policies}"
${keys.length ? `auth:\n  keys: [${keys.map((k) => JSON.stringify(k)).join(', ')}]\n` : ''}api:
  health:
    listen_address: "127.0.0.1:${p.health}"
  metrics:
    listen_address: "127.0.0.1:${p.metrics}"
  services:
    reader:
${svc(p.dirGrpc, p.dirGw)}    writer:
${svc(p.dirGrpc, p.dirGw)}    model:
${svc(p.dirGrpc, p.dirGw)}    authorizer:
${svc(p.azGrpc, p.azGw)}    console:
${svc(p.consoleGrpc, p.consoleGw)}`;
}

async function waitUp(url, proc, log, ca) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`ostreld exited with ${proc.exitCode}:\n${log()}`);
    try {
      const r = await request(url, { ca });
      if (r.status < 500) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`ostreld did not answer ${url} within 30 s:\n${log()}`);
}

// Answers {console, directory, authorizer (base URLs), ca (the PEM that verifies them over TLS), stop()}.
// With `certs` (a folder of development certificates) the gateways serve TLS. The ports are chosen before the server
// starts (the configuration names them, and the authorizer dials the directory's), so another program
// can take one in between: the server then fails to listen, and it is started again on new ports.
export async function startServer(binary, options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(binary, options);
    } catch (e) {
      if (attempt >= 5 || !/address already in use/i.test(String(e.message))) throw e;
    }
  }
}

async function startOnce(binary, { policies, keys = [], certs }) {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-console-'));
  const names = ['dirGrpc', 'dirGw', 'azGrpc', 'azGw', 'consoleGrpc', 'consoleGw', 'health', 'metrics'];
  const p = {};
  for (const n of names) p[n] = await freePort();
  const cfgPath = join(dir, 'ostrel.yaml');
  writeFileSync(cfgPath, config(dir, p, policies, keys, certs));
  let output = '';
  const proc = spawn(binary, ['run', '-c', cfgPath], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, OSTREL_DIR: dir } });
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const scheme = certs ? 'https' : 'http';
  const server = {
    console: `${scheme}://127.0.0.1:${p.consoleGw}`,
    directory: `${scheme}://127.0.0.1:${p.dirGw}`,
    authorizer: `${scheme}://127.0.0.1:${p.azGw}`,
    ca: certs ? readFileSync(join(certs, 'gateway-ca.crt')) : undefined,
    log: () => output,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await new Promise((r) => {
          const t = setTimeout(() => (proc.kill('SIGKILL'), r()), 15000);
          proc.on('exit', () => (clearTimeout(t), r()));
        });
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await waitUp(`${server.console}/api/v2/config`, proc, server.log, server.ca);
    await waitUp(`${server.directory}/api/v3/directory/manifest`, proc, server.log, server.ca);
    await waitUp(`${server.authorizer}/api/v2/policies`, proc, server.log, server.ca);
  } catch (e) {
    await server.stop();
    throw e;
  }
  return server;
}
