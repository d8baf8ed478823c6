// Starts ostreld on free loopback ports from a temporary configuration and stops it again.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

function config(dir, p, policies, keys) {
  const svc = (grpc, gw) => `      grpc:\n        listen_address: "127.0.0.1:${grpc}"\n` + (gw ? `      gateway:\n        listen_address: "127.0.0.1:${gw}"\n        http: true\n` : '');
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

async function waitUp(url, proc, log) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`ostreld exited with ${proc.exitCode}:\n${log()}`);
    try {
      const r = await fetch(url);
      if (r.status < 500) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`ostreld did not answer ${url} within 30 s:\n${log()}`);
}

// Answers {console, directory, authorizer (base URLs), stop()}. The ports are chosen before the server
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

async function startOnce(binary, { policies, keys = [] }) {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-console-'));
  const names = ['dirGrpc', 'dirGw', 'azGrpc', 'azGw', 'consoleGrpc', 'consoleGw', 'health', 'metrics'];
  const p = {};
  for (const n of names) p[n] = await freePort();
  const cfgPath = join(dir, 'ostrel.yaml');
  writeFileSync(cfgPath, config(dir, p, policies, keys));
  let output = '';
  const proc = spawn(binary, ['run', '-c', cfgPath], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, OSTREL_DIR: dir } });
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const server = {
    console: `http://127.0.0.1:${p.consoleGw}`,
    directory: `http://127.0.0.1:${p.dirGw}`,
    authorizer: `http://127.0.0.1:${p.azGw}`,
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
    await waitUp(`${server.console}/api/v2/config`, proc, server.log);
    await waitUp(`${server.directory}/api/v3/directory/manifest`, proc, server.log);
    await waitUp(`${server.authorizer}/api/v2/policies`, proc, server.log);
  } catch (e) {
    await server.stop();
    throw e;
  }
  return server;
}
