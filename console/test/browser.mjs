// Drives the console in Chromium against ostreld on loopback: every main screen once over plain HTTP and
// once over TLS, and with API keys. Usage: node test/browser.mjs (OSTRELD: the server binary; OSTREL:
// the client, which makes the development certificates for the TLS run; OSTREL_ARTEFACTS: where the
// screenshots go; CHROMIUM: the browser, default /usr/bin/chromium). Exits 77 (skipped) when no
// Chromium is installed.
import { spawnSync } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { request, startServer } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const binary = process.env.OSTRELD;
const client = process.env.OSTREL;
const artefacts = resolve(process.env.OSTREL_ARTEFACTS || join(repo, 'build', 'console-screenshots'));
const browserPath = process.env.CHROMIUM || ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find(existsSync);

if (!browserPath || !existsSync(browserPath)) {
  console.log('SKIP: no Chromium found (install the Debian package "chromium", e.g. with scripts/setup test)');
  process.exit(77);
}
if (!binary || !existsSync(binary)) {
  console.error(`OSTRELD must name the ostreld binary (got ${binary || 'nothing'})`);
  process.exit(2);
}
mkdirSync(artefacts, { recursive: true });

const manifest = readFileSync(join(repo, 'config', 'directory', 'manifest.yaml'), 'utf8');
const policies = join(repo, 'config', 'policies');
const TYPES = ['identity', 'user', 'group', 'document'];

// A call of the server's directory gateway; answers the body's text.
async function rest(server, method, path, body, key) {
  const headers = { 'content-type': typeof body === 'string' ? 'application/yaml' : 'application/json' };
  if (key) headers.authorization = `Basic ${key}`;
  const r = await request(server.directory + path, {
    method,
    headers,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    ca: server.ca,
  });
  const text = r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text;
}

// A GET with the given Accept-Encoding, its body as received (no decoding): {headers, body}.
const raw = (server, url, coding) => request(url, { headers: { 'accept-encoding': coding }, ca: server.ca });

// The example model and a little data: alice owns the plan, bob is nobody.
async function seed(server, key) {
  await rest(server, 'POST', '/api/v3/directory/manifest', manifest, key);
  for (const [type, id] of [['user', 'alice'], ['user', 'bob'], ['document', 'plan']]) {
    await rest(server, 'POST', '/api/v3/directory/object', { object: { type, id, display_name: id } }, key);
  }
  await rest(
    server,
    'POST',
    '/api/v3/directory/relation',
    { relation: { object_type: 'document', object_id: 'plan', relation: 'owner', subject_type: 'user', subject_id: 'alice' } },
    key,
  );
}

const results = [];
async function run(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}\n  ${String(e.stack || e).split('\n').join('\n  ')}`);
  }
}
const test = run;

// A page that records what the browser reports as an error.
async function openPage(browser, width = 1280) {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('console', (m) => m.type() === 'error' && page.errors.push(m.text()));
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // Confirmations are accepted unless a test answers them itself.
  page.answerDialog = (d) => d.accept();
  page.on('dialog', (d) => page.answerDialog(d));
  page.setDefaultTimeout(20000);
  return page;
}

const screenshot = (page, name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });

// What one visit of `url` moved over the wire: [{url, bytes, status, wire, encoding, cached}] from the
// browser's own network events (bytes as received, headers included; 0 for what came from its cache).
async function visit(page, url, ready) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const requests = new Map();
  const wire = new Map();
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, { url: e.request.url, bytes: 0, cached: false }));
  cdp.on('Network.requestServedFromCache', (e) => requests.get(e.requestId) && (requests.get(e.requestId).cached = true));
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (!r) return;
    r.status = e.response.status;
    r.encoding = e.response.headers['content-encoding'] || e.response.headers['Content-Encoding'] || '';
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) r.cached = true;
  });
  // The status as it came over the wire: a revalidated page is reported 200, from the cache, above.
  cdp.on('Network.responseReceivedExtraInfo', (e) => wire.set(e.requestId, e.statusCode));
  cdp.on('Network.loadingFinished', (e) => requests.get(e.requestId) && (requests.get(e.requestId).bytes = e.encodedDataLength));
  await page.goto(url);
  await ready();
  await page.waitForLoadState('networkidle');
  await cdp.detach();
  return [...requests].map(([id, r]) => ({ ...r, wire: wire.get(id) }));
}

// Replaces the editor's text as a paste would (no auto-indent or bracket closing).
async function setEditorText(page, text) {
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(text);
}

// Every piece of text in the editor whose contrast with what it is drawn on falls below 4.5:1, and the
// token classes seen. The background is composed from the element up to the first opaque one (the
// active line's tint over the editor's own), as the browser draws it.
function editorContrast(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const parts = text.match(/rgba?\(([^)]*)\)/)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const luminance = (c) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reverse().reduce((bg, layer) => over(layer, bg), [255, 255, 255, 1]);
    };
    const failures = [];
    const classes = new Set();
    for (const line of document.querySelectorAll('.cm-content .cm-line')) {
      for (const el of [line, ...line.querySelectorAll('span')]) {
        const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
        if (!text) continue;
        const bg = backdrop(el);
        const fg = over(rgba(getComputedStyle(el).color), bg);
        const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
        const ratio = (hi + 0.05) / (lo + 0.05);
        if (el !== line) classes.add(el.className);
        if (ratio < 4.5) failures.push(`"${text}" (${el.className}): ${getComputedStyle(el).color} on rgb(${bg.slice(0, 3).map(Math.round)}) is ${ratio.toFixed(2)}:1`);
      }
    }
    return { failures, classes: [...classes] };
  });
}

// Every piece of text below `root` whose contrast with what it is drawn on falls below 4.5:1, and how
// many were checked. Both the text's pixel and its background's are composed as the browser draws
// them: from the element's own colours up through every ancestor's background and opacity, onto the
// page's white.
function textContrast(page, root) {
  return page.evaluate((root) => {
    const rgba = (text) => {
      const m = text.match(/rgba?\(([^)]*)\)/);
      if (!m) return [0, 0, 0, 0];
      const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    // Colours with their alpha multiplied in, as composition wants them.
    const premultiplied = (c) => [c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]];
    const over = (top, bottom) => [0, 1, 2, 3].map((i) => top[i] + bottom[i] * (1 - top[3]));
    const faded = (c, opacity) => c.map((v) => v * opacity);
    const luminance = (c) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const pixels = (el) => {
      const own = getComputedStyle(el);
      const background = premultiplied(rgba(own.backgroundColor));
      let text = faded(over(premultiplied(rgba(own.color)), background), Number(own.opacity));
      let back = faded(background, Number(own.opacity));
      for (let e = el.parentElement; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        const bg = premultiplied(rgba(s.backgroundColor));
        text = faded(over(text, bg), Number(s.opacity));
        back = faded(over(back, bg), Number(s.opacity));
      }
      return [over(text, [255, 255, 255, 1]), over(back, [255, 255, 255, 1])];
    };
    const failures = [];
    let checked = 0;
    for (const el of document.querySelector(root).querySelectorAll('*')) {
      const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
      if (!text) continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      checked++;
      const [fg, bg] = pixels(el);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) {
        failures.push(`"${text.slice(0, 40)}" (${el.tagName.toLowerCase()}.${el.className}): rgb(${fg.slice(0, 3).map(Math.round)}) on rgb(${bg.slice(0, 3).map(Math.round)}) is ${ratio.toFixed(2)}:1`);
      }
    }
    return { failures, checked };
  }, root);
}

// YAML with every kind of token the editor colours.
const EVERY_TOKEN = `%YAML 1.2
---
# a comment
model:
  version: 3
  quoted: "text"
  single: 'text'
  anchored: &anchor plain
  alias: *anchor
  tagged: !!str 12
  flow: [one, {key: two}]
  literal: |
    block text
...
`;

// Every main screen once against `server`; the tests' names carry `label` (the transport).
async function screens(browser, server, label) {
  const test = (name, fn) => run(label + name, fn);
  const prefix = label.replace(/[^A-Za-z]/g, '').toLowerCase();
  const shot = (page, name) => screenshot(page, prefix ? `${prefix}-${name}` : name);
  await seed(server);
  const page = await openPage(browser);
  const ui = (p) => server.console + p;

  await test('the start page loads with no console errors and draws the manifest types', async () => {
    await page.goto(server.console + '/');
    await page.waitForURL(/\/ui\/directory\/model$/);
    await page.locator('[data-testid=model-graph]').waitFor();
    for (const t of TYPES) await page.locator(`[data-testid=model-graph] g.node[data-type="${t}"]`).waitFor();
    await page.locator('.cm-content').waitFor();
    assert.match(await page.locator('.cm-content').innerText(), /can_read: owner \| viewer/);
    await shot(page, 'model');
    assert.deepEqual(page.errors, []);
  });

  await test('the page the client opens, /ui/directory, shows the directory model', async () => {
    await page.goto(ui('/ui/directory'));
    await page.waitForURL(/\/ui\/directory\/model$/);
    await page.locator('[data-testid=model-graph] g.node[data-type="document"]').waitFor();
    assert.equal(await page.getByText('Page not found').count(), 0);
  });

  await test('the first screen moves at most 0.7 MB, a second visit no byte of assets', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const ready = (p) => () => p.locator('[data-testid=model-graph] g.node[data-type="document"]').waitFor();
    const first = await context.newPage();
    const cold = await visit(first, ui('/ui/directory/model'), ready(first));
    const assets = (rs) => rs.filter((r) => new URL(r.url).pathname.startsWith('/assets/'));
    const sum = (rs) => rs.reduce((n, r) => n + r.bytes, 0);
    const encodings = [...new Set(assets(cold).map((r) => r.encoding || 'identity'))].join(', ');
    console.log(`  first visit: ${sum(cold)} bytes in ${cold.length} requests (assets ${sum(assets(cold))} bytes, ${encodings})`);
    assert.ok(sum(cold) <= 700000, `the first screen moved ${sum(cold)} bytes`);
    const second = await context.newPage();
    const warm = await visit(second, ui('/ui/directory/model'), ready(second));
    const index = warm.find((r) => new URL(r.url).pathname === '/ui/directory/model');
    console.log(`  second visit: ${sum(warm)} bytes in ${warm.length} requests (assets ${sum(assets(warm))} bytes; index page ${index?.wire})`);
    assert.equal(sum(assets(warm)), 0, JSON.stringify(assets(warm)));
    assert.equal(index?.wire, 304);
    await context.close();
  });

  await test('every asset holds the same bytes in each encoding the server sends', async () => {
    const listing = (await request(ui('/assets/'), { ca: server.ca })).text();
    const names = [...listing.matchAll(/href="([^"]+)"/g)].map((m) => m[1]);
    assert.ok(names.length > 3, listing);
    for (const name of names) {
      const plain = await raw(server, ui(`/assets/${name}`), 'identity');
      for (const [coding, decode] of [['gzip', gunzipSync], ['br', brotliDecompressSync]]) {
        const r = await raw(server, ui(`/assets/${name}`), coding);
        if (!r.headers['content-encoding']) continue;
        assert.equal(r.headers['content-encoding'], coding, name);
        assert.ok(decode(r.body).equals(plain.body), `${name} in ${coding}`);
      }
    }
  });

  await test('every token of the manifest editor keeps 4.5:1 contrast in the light and the dark theme', async () => {
    const themed = await openPage(browser);
    const failures = [];
    try {
      for (const colorScheme of ['light', 'dark']) {
        await themed.emulateMedia({ colorScheme });
        await themed.goto(ui('/ui/directory/model'));
        await themed.locator('.cm-content .cm-line span').first().waitFor();
        const stored = await editorContrast(themed);
        failures.push(...stored.failures.map((f) => `${colorScheme}, the stored manifest: ${f}`));
        await setEditorText(themed, EVERY_TOKEN);
        await themed.locator('.cm-content').getByText('# a comment').waitFor();
        const every = await editorContrast(themed);
        failures.push(...every.failures.map((f) => `${colorScheme}, every kind of token: ${f}`));
        // Highlighted, so the check saw coloured tokens: keys, strings, comments, anchors and tags,
        // directives and document marks each in their own colour.
        assert.ok(every.classes.length >= 5, `${colorScheme}: token classes ${every.classes}`);
        await shot(themed, `editor-${colorScheme}`);
      }
    } finally {
      await themed.context().close();
    }
    assert.deepEqual(failures, []);
  });

  await test('a manifest edit saves and survives a reload', async () => {
    await page.goto(ui('/ui/directory/model'));
    await page.locator('.cm-content').waitFor();
    const edited = manifest + '\n  folder:\n    relations:\n      parent: folder\n';
    await setEditorText(page, edited);
    await page.getByRole('button', { name: 'Save manifest' }).click();
    await page.getByText('Manifest saved.').waitFor();
    await page.reload();
    await page.locator('[data-testid=model-graph] g.node[data-type="folder"]').waitFor();
    const stored = await rest(server, 'GET', '/api/v3/directory/manifest');
    assert.match(stored, /parent: folder/);
  });

  await test('a bad manifest shows the server error and keeps the stored one', async () => {
    const bad = manifest.replace('owner: user', 'owner: nosuchtype');
    await setEditorText(page, bad);
    await page.getByRole('button', { name: 'Save manifest' }).click();
    const err = page.locator('[data-testid=manifest-error]');
    await err.waitFor();
    assert.match(await err.innerText(), /nosuchtype/);
    // Shown at the line the error is about, in the message and in the editor.
    const line = bad.split('\n').findIndex((l) => l.includes('owner: nosuchtype')) + 1;
    assert.match(await err.innerText(), new RegExp(`^Line ${line}: `));
    await page.locator('.cm-lintRange-error').first().waitFor();
    await shot(page, 'model-error');
    const stored = await rest(server, 'GET', '/api/v3/directory/manifest');
    assert.doesNotMatch(stored, /nosuchtype/);
    await page.getByRole('button', { name: 'Discard changes' }).click();
  });

  await test('a YAML mistake is marked on its own line', async () => {
    // Without its colon the key runs into the next line, where the server's parser notices it.
    const bad = manifest.replace('      owner: user', '      owner user');
    const line = bad.split('\n').findIndex((l) => l === '      owner user') + 1;
    await page.goto(ui('/ui/directory/model'));
    await page.locator('.cm-content').waitFor();
    await setEditorText(page, bad);
    await page.getByRole('button', { name: 'Save manifest' }).click();
    const err = page.locator('[data-testid=manifest-error]');
    await err.waitFor();
    assert.match(await err.innerText(), new RegExp(`^Line ${line}: the manifest is not valid YAML: `));
    await page.locator('.cm-lintRange-error').first().waitFor();
    const marked = await page.locator('.cm-line:has(.cm-lintRange-error)').first().innerText();
    assert.equal(marked, '      owner user');
    await page.getByRole('button', { name: 'Discard changes' }).click();
  });

  await test('a missing object says so', async () => {
    await page.goto(ui('/ui/directory/objects/user/nosuch'));
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.equal(await alert.innerText(), 'no object user:nosuch');
    assert.equal(await page.getByRole('button', { name: 'Delete object' }).count(), 0);
  });

  await test('the objects of an undefined type show the error and no list', async () => {
    await page.goto(ui('/ui/directory/objects/nosuchtype'));
    await page.getByRole('alert').waitFor();
    assert.match(await page.getByRole('alert').innerText(), /object type not found: nosuchtype/);
    await page.waitForLoadState('networkidle');
    assert.equal(await page.locator('main table').count(), 0);
    assert.equal(await page.getByText('No objects.').count(), 0);
  });

  await test('deleting a relation asks first', async () => {
    const viewer = { object_type: 'document', object_id: 'plan', relation: 'viewer', subject_type: 'user', subject_id: 'bob' };
    await rest(server, 'POST', '/api/v3/directory/relation', { relation: viewer });
    await page.goto(ui('/ui/directory/objects/document/plan'));
    const button = page.getByRole('button', { name: 'Delete relation viewer to user:bob' });
    const asked = [];
    page.answerDialog = (d) => (asked.push(d.message()), d.dismiss());
    try {
      await button.click();
      await page.waitForLoadState('networkidle');
    } finally {
      page.answerDialog = (d) => d.accept();
    }
    assert.deepEqual(asked, ['Delete the relation document:plan#viewer@user:bob?']);
    assert.equal(await button.count(), 1);
    await button.click();
    await button.waitFor({ state: 'detached' });
    const left = JSON.parse(await rest(server, 'GET', '/api/v3/directory/relations?object_type=document&object_id=plan&relation=viewer'));
    assert.deepEqual(left.results ?? [], []);
  });

  await test('an object\'s relations are paged: every one of more than a page is reached', async () => {
    // 120 groups view document:big, more than two pages of relations out of it.
    const groups = Array.from({ length: 120 }, (_, i) => `g${String(i).padStart(3, '0')}`);
    await rest(server, 'POST', '/api/v3/directory/object', { object: { type: 'document', id: 'big' } });
    for (const g of groups) {
      await rest(server, 'POST', '/api/v3/directory/object', { object: { type: 'group', id: g } });
      await rest(server, 'POST', '/api/v3/directory/relation', {
        relation: { object_type: 'document', object_id: 'big', relation: 'viewer', subject_type: 'group', subject_id: g, subject_relation: 'member' },
      });
    }
    await page.goto(ui('/ui/directory/objects/document/big'));
    const out = page.getByRole('region', { name: "Relations out (this object's subjects)" });
    const pager = page.getByRole('group', { name: "Pages of Relations out (this object's subjects)" });
    const seen = [];
    for (let n = 1; ; n++) {
      await pager.getByText(`Page ${n}`).waitFor();
      await out.locator('tbody tr td:nth-child(3)').first().waitFor();
      const rows = await out.locator('tbody tr td:nth-child(3)').allInnerTexts();
      assert.ok(rows.length <= 50, `page ${n} shows ${rows.length} rows`);
      seen.push(...rows);
      const next = pager.getByRole('button', { name: 'Next page' });
      if (await next.isDisabled()) break;
      assert.ok(n < 10, 'the pages end');
      await next.click();
    }
    assert.deepEqual([...seen].sort(), groups.map((g) => `group:${g}#member`));
    await pager.getByRole('button', { name: 'Previous page' }).click();
    await pager.getByText('Page 2').waitFor();
    await shot(page, 'object-relations-paged');
    // The other side is paged too, and one page needs no pager.
    await page.goto(ui('/ui/directory/objects/group/g119'));
    const into = page.getByRole('region', { name: 'Relations in (where this object is the subject)' });
    await into.getByText('document:big').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Next page' }).count(), 0);
  });

  await test('an object is created, found by search and deleted', async () => {
    await page.goto(ui('/ui/directory/objects/user'));
    await page.getByRole('link', { name: 'alice' }).waitFor();
    await page.getByRole('button', { name: 'New user' }).click();
    await page.locator('input[name=objectId]').fill('zed-tester');
    await page.locator('input[name=displayName]').fill('Zed Tester');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.waitForURL(/\/ui\/directory\/objects\/user\/zed-tester$/);
    await page.getByText('Zed Tester').first().waitFor();
    await shot(page, 'object');
    await page.getByRole('link', { name: /Objects of type user/ }).click();
    await page.locator('input[name=search]').fill('ZED');
    await page.getByRole('button', { name: 'Search' }).click();
    await page.getByText('1 found for').waitFor();
    await shot(page, 'objects-search');
    await page.getByRole('link', { name: 'zed-tester' }).click();
    await page.getByRole('button', { name: 'Delete object' }).click();
    await page.waitForURL(/\/ui\/directory\/objects\/user$/);
    await page.getByRole('link', { name: 'alice' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'zed-tester' }).count(), 0);
    const r = await request(server.directory + '/api/v3/directory/object/user/zed-tester', { ca: server.ca });
    assert.equal(r.status, 404);
  });

  await test('markup in stored data is shown as text, never run', async () => {
    const markup = '<img src=x onerror="window.__ran=1">';
    await rest(server, 'POST', '/api/v3/directory/object', { object: { type: 'user', id: 'mallory', display_name: markup } });
    await page.goto(ui('/ui/directory/objects/user'));
    await page.getByText(markup).waitFor();
    await page.goto(ui('/ui/directory/objects/user/mallory'));
    await page.getByText(markup).first().waitFor();
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.equal(await page.locator('main img').count(), 0);
  });

  await test('an edit with a stale entity tag is refused by the server', async () => {
    await page.goto(ui('/ui/directory/objects/user/bob'));
    await page.getByRole('button', { name: 'Edit' }).click();
    // Someone else changes bob in the meantime.
    await rest(server, 'POST', '/api/v3/directory/object', { object: { type: 'user', id: 'bob', display_name: 'Robert' } });
    await page.locator('input[name=displayName]').fill('Bobby');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').first().waitFor();
    const stored = JSON.parse(await rest(server, 'GET', '/api/v3/directory/object/user/bob'));
    assert.equal(stored.result.display_name, 'Robert');
  });

  await test('a check answers true and false, with its trace', async () => {
    await page.goto(ui('/ui/directory/check'));
    const fill = async (subject) => {
      await page.locator('input[name=subject_type]').fill('user');
      await page.locator('input[name=subject_id]').fill(subject);
      await page.locator('input[name=relation]').fill('can_read');
      await page.locator('input[name=object_type]').fill('document');
      await page.locator('input[name=object_id]').fill('plan');
      await page.getByRole('button', { name: 'Check', exact: true }).click();
    };
    await page.locator('input[name=trace]').check();
    await fill('alice');
    await page.locator('[data-testid=check-result] .badge.yes').waitFor();
    await page.getByRole('heading', { name: 'Trace' }).waitFor();
    await shot(page, 'check');
    await fill('bob');
    await page.locator('[data-testid=check-result] .badge.no').waitFor();
  });

  await test('an AuthZEN evaluation answers', async () => {
    await page.goto(ui('/ui/authzen'));
    await page.getByRole('button', { name: 'Send' }).click();
    await page.locator('[data-testid=authzen-decision] .badge.yes').waitFor();
    await page.getByRole('tab', { name: 'Resource search' }).click();
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByLabel('Response body').getByText('plan').waitFor();
    await shot(page, 'authzen');
  });

  await test('the authorizer lists its policies and answers Is and Query', async () => {
    await page.goto(ui('/ui/authorizer'));
    await page.getByRole('link', { name: /hello/ }).first().click();
    await page.locator('[data-testid=policy-source]').getByText('package').first().waitFor();
    await shot(page, 'authorizer-policies');
    await page.getByRole('tab', { name: 'Is' }).click();
    await page.getByRole('button', { name: 'Evaluate' }).click();
    await page.locator('[data-testid=is-result] .badge.yes').waitFor();
    await shot(page, 'authorizer-is');
    await page.getByRole('tab', { name: 'Query' }).click();
    await page.locator('select[name=trace]').selectOption('TRACE_LEVEL_FULL');
    await page.getByRole('button', { name: 'Run query' }).click();
    // The trace as text, one step a line, indented by depth, as the check screen shows its trace.
    const explanation = await page.getByLabel('Explanation').innerText();
    assert.match(explanation, /Enter x = data\.hello\.allowed/);
    assert.match(explanation, /\| Eval /);
    assert.doesNotMatch(explanation, /"op"|"query_id"/);
  });

  await test('the three API documents open in the viewer, each with its own schemas', async () => {
    // The schemas listed, once the viewer shows the document titled `title`.
    const schemas = async (title) => {
      await page.locator('.swagger-ui .info .title').getByText(title).waitFor();
      await page.locator('.swagger-ui section.models .json-schema-2020-12__title').first().waitFor();
      return page.locator('.swagger-ui section.models .json-schema-2020-12__title').allInnerTexts();
    };
    const only = (names, prefixes) => names.length > 0 && names.every((n) => n === 'google.rpc.Status' || prefixes.some((p) => n.startsWith(p)));
    await page.goto(ui('/ui/apis'));
    const directory = await schemas('Ostrel Directory Service');
    assert.equal(directory.length, 20);
    assert.ok(only(directory, ['brevane.directory.']), directory.join());
    await shot(page, 'apis');
    await page.getByRole('tab', { name: 'AuthZEN access' }).click();
    const access = await schemas('AuthZEN Authorization API');
    assert.ok(only(access, ['authzen.']), access.join());
    await page.getByRole('tab', { name: 'Authorizer' }).click();
    const authorizer = await schemas('Ostrel Authorizer Service');
    assert.ok(only(authorizer, ['brevane.authorizer.']), authorizer.join());
    await page.locator('.swagger-ui .opblock').first().waitFor();
    // Left and opened again, the screen shows its first document's schemas again.
    await page.getByRole('link', { name: 'Check' }).click();
    await page.getByRole('link', { name: 'API documents' }).click();
    assert.deepEqual(await schemas('Ostrel Directory Service'), directory);
  });

  // The palette is the same over either transport: checked once.
  if (!label) {
    await test('every text of the three API documents keeps 4.5:1 contrast in the light and the dark theme', async () => {
      const themed = await openPage(browser);
      const failures = [];
      try {
        await themed.goto(ui('/ui/apis'));
        for (const [tab, title] of [['Directory', 'Ostrel Directory Service'], ['AuthZEN access', 'AuthZEN Authorization API'], ['Authorizer', 'Ostrel Authorizer Service']]) {
          await themed.emulateMedia({ colorScheme: 'light' });
          await themed.getByRole('tab', { name: tab }).click();
          const viewer = themed.locator('.swagger-ui');
          await viewer.locator('.info .title').getByText(title).waitFor();
          // An operation opened, and schemas opened all the way down, so that their texts are drawn too.
          await viewer.locator('.opblock .opblock-summary').first().click();
          await viewer.locator('.opblock-body').first().waitFor();
          const models = viewer.locator('section.models');
          for (let i = 0; i < 3; i++) {
            await models.getByRole('button', { name: 'Expand all', exact: true }).first().click();
            await models.getByRole('button', { name: 'Collapse all', exact: true }).nth(i).waitFor();
          }
          for (const colorScheme of ['light', 'dark']) {
            await themed.emulateMedia({ colorScheme });
            // The viewer eases its colours in: measured once they have arrived.
            await themed.waitForFunction(() => document.getAnimations().every((a) => a.constructor.name !== 'CSSTransition'));
            const seen = await textContrast(themed, '[data-testid=api-doc]');
            assert.ok(seen.checked > 50, `${colorScheme}, ${tab}: ${seen.checked} texts`);
            failures.push(...seen.failures.map((f) => `${colorScheme}, ${tab}: ${f}`));
            await shot(themed, `apis-${tab.replace(/\W/g, '').toLowerCase()}-${colorScheme}`);
          }
        }
      } finally {
        await themed.context().close();
      }
      assert.deepEqual(failures, []);
    });
  }

  await test('the console works at 768 px and by keyboard alone', async () => {
    const narrow = await openPage(browser, 768);
    await narrow.goto(ui('/ui/directory/model'));
    await narrow.locator('[data-testid=model-graph]').waitFor();
    await shot(narrow, 'model-768');
    // Tab from the top: the skip link, then the navigation; Enter follows the focused link.
    let reached = false;
    for (let i = 0; i < 10 && !reached; i++) {
      await narrow.keyboard.press('Tab');
      reached = await narrow.evaluate(() => document.activeElement?.textContent === 'Check');
    }
    assert.ok(reached, 'the Check link is reachable with Tab');
    await narrow.keyboard.press('Enter');
    await narrow.waitForURL(/\/ui\/directory\/check$/);
    // A model type is a focusable link too.
    await narrow.goto(ui('/ui/directory/model'));
    await narrow.locator('g.node[data-type="document"]').focus();
    await narrow.keyboard.press('Enter');
    await narrow.waitForURL(/\/ui\/directory\/objects\/document$/);
    const sizes = await narrow.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(sizes[0] <= sizes[1] + 1, `no sideways scrolling at 768 px (${sizes})`);
    assert.deepEqual(narrow.errors, []);
    await narrow.context().close();
  });

  await test('no screen reported a browser error', async () => {
    // The stale-tag case answers an HTTP error by design; the browser logs failed requests.
    const unexpected = page.errors.filter((e) => !/status of (4\d\d)/.test(e));
    assert.deepEqual(unexpected, []);
  });
}

// The screens again with every gateway on TLS, with the development certificates that "ostrel certs
// generate" makes. The browser is told to accept the development certificate of the gateways (its key)
// and no other that fails verification; the test's own calls verify it against the development CA.
async function overTLS() {
  if (!client || !existsSync(client)) {
    console.log('SKIP: the screens over TLS: OSTREL must name the ostrel client, which makes the development certificates');
    return;
  }
  const certs = mkdtempSync(join(tmpdir(), 'ostrel-console-certs-'));
  let browser, server;
  try {
    const made = spawnSync(client, ['certs', 'generate', '--certs-dir', certs], { env: { ...process.env, HOME: certs }, encoding: 'utf8' });
    assert.equal(made.status, 0, `ostrel certs generate: ${made.stderr}`);
    const key = new X509Certificate(readFileSync(join(certs, 'gateway.crt'))).publicKey.export({ type: 'spki', format: 'der' });
    const spki = createHash('sha256').update(key).digest('base64');
    browser = await chromium.launch({
      executablePath: browserPath,
      args: ['--no-sandbox', '--disable-gpu', `--ignore-certificate-errors-spki-list=${spki}`],
    });
    server = await startServer(binary, { policies, certs });
    assert.match(server.console, /^https:/);
    await screens(browser, server, '[TLS] ');
  } finally {
    if (server) await server.stop();
    if (browser) await browser.close();
    rmSync(certs, { recursive: true, force: true });
  }
}

async function main() {
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  let server;
  try {
    server = await startServer(binary, { policies });
    await screens(browser, server, '');
  } finally {
    if (server) await server.stop();
  }

  const key = 'console-test-key';
  try {
    server = await startServer(binary, { policies, keys: [key] });
    await seed(server, key);
    const page = await openPage(browser);
    await test('with API keys the prompt appears, refuses a wrong key and the screens work with the right one', async () => {
      await page.goto(server.console + '/ui/directory/model');
      const dialog = page.getByRole('dialog', { name: 'API key' });
      await dialog.waitFor();
      await screenshot(page, 'api-key-prompt');
      // The keyboard stays in the dialog.
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), 'focus left the API-key dialog');
      }
      await dialog.locator('input[name=apiKey]').fill('wrong');
      await dialog.getByRole('button', { name: 'Sign in' }).click();
      await dialog.getByText('The API key is invalid.').waitFor();
      await dialog.locator('input[name=apiKey]').fill(key);
      await dialog.getByRole('button', { name: 'Sign in' }).click();
      await page.locator('[data-testid=model-graph] g.node[data-type="document"]').waitFor();
      await page.getByRole('link', { name: 'Check' }).click();
      await page.locator('input[name=subject_type]').fill('user');
      await page.locator('input[name=subject_id]').fill('alice');
      await page.locator('input[name=relation]').fill('can_write');
      await page.locator('input[name=object_type]').fill('document');
      await page.locator('input[name=object_id]').fill('plan');
      await page.getByRole('button', { name: 'Check', exact: true }).click();
      await page.locator('[data-testid=check-result] .badge.yes').waitFor();
      await page.getByRole('link', { name: 'Authorizer' }).click();
      await page.getByRole('tab', { name: 'Is' }).click();
      await page.getByRole('button', { name: 'Evaluate' }).click();
      await page.locator('[data-testid=is-result] .badge.yes').waitFor();
    });
  } finally {
    if (server) await server.stop();
    await browser.close();
  }

  await overTLS();

  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
