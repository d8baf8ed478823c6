// The API client against a fake fetch: the requests it builds, the answers it reads, the errors it
// makes of failures, and the key it keeps for the session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError, errorFrom, loadConfig, makeClient, parseJSON, storedKey, storeKey } from '../../src/api.js';

// Each test starts with a fresh fake: `sent` holds what was fetched, `answer` makes the responses.
let sent;
let answer;
function fakeFetch() {
  sent = [];
  answer = () => new Response('{}', { status: 200 });
  globalThis.fetch = async (url, init) => {
    sent.push({ url, ...init });
    return answer(url, init);
  };
}

const json = (status, body) => new Response(JSON.stringify(body), { status });

test('coded errors read as the server meant them', async () => {
  const cases = [
    [
      json(400, { code: 3, message: 'E20015 invalid argument: E20015 invalid argument: bad type', details: [{ domain: 'E20015' }] }),
      { status: 400, message: 'E20015 invalid argument: bad type', code: 'E20015' },
    ],
    [json(404, { message: 'not found', details: [{ reason: 'E20051' }, 'junk', null] }), { status: 404, message: 'not found', code: 'E20051' }],
    [new Response('plain failure\n', { status: 500 }), { status: 500, message: 'plain failure', code: '' }],
    [new Response('', { status: 503, statusText: 'Service Unavailable' }), { status: 503, message: '503 Service Unavailable', code: '' }],
    [new Response('denied', { status: 401 }), { status: 401, message: 'not authorized: denied', code: '' }],
    [new Response('invalid API key', { status: 401 }), { status: 401, message: 'invalid API key', code: '' }],
  ];
  for (const [resp, want] of cases) {
    const e = await errorFrom(resp);
    assert.ok(e instanceof ApiError);
    assert.deepEqual({ status: e.status, message: e.message, code: e.code }, want);
  }
});

test('the configuration says whether a key is still needed', async () => {
  fakeFetch();
  const cases = [
    [{ authenticationType: 'apiKey', configs: [{ directoryServiceUrl: 'x' }] }, true],
    [{ authenticationType: 'apiKey', configs: [{ directoryApiKey: 'k' }] }, false],
    [{ authenticationType: 'apiKey', configs: [{ authorizerApiKey: 'k' }] }, false],
    [{ authenticationType: '', configs: [] }, false],
  ];
  for (const [doc, needKey] of cases) {
    answer = () => json(200, doc);
    const got = await loadConfig('c2VjcmV0');
    assert.equal(got.needKey, needKey, JSON.stringify(doc));
    assert.deepEqual(got.config, doc.configs[0] || {});
  }
  assert.equal(sent[0].url, '/api/v2/config');
  assert.equal(sent[0].headers.authorization, 'Basic c2VjcmV0');
  assert.equal(sent[0].cache, 'no-store');
  answer = () => new Response('no', { status: 403 });
  await assert.rejects(loadConfig(''), (e) => e instanceof ApiError && e.status === 403 && e.message === 'no');
  assert.equal(sent.at(-1).headers.authorization, undefined);
});

test('calls go to the service of their kind with its key, query and body', async () => {
  fakeFetch();
  const c = makeClient({
    directoryServiceUrl: 'https://dir.test/',
    directoryReaderServiceUrl: 'https://reader.test//',
    directoryApiKey: 'dk',
    authorizerServiceUrl: 'https://authz.test',
    authorizerApiKey: 'ak',
  });
  assert.deepEqual(c.bases, {
    reader: 'https://reader.test',
    writer: 'https://dir.test',
    model: 'https://dir.test',
    authorizer: 'https://authz.test',
  });
  answer = () => json(200, { results: [] });
  assert.deepEqual(await c.getObjects('user', 10, ''), { results: [] });
  assert.equal(sent[0].url, 'https://reader.test/api/v3/directory/objects?object_type=user&page.size=10');
  assert.equal(sent[0].method, 'GET');
  assert.equal(sent[0].headers.authorization, 'Basic dk');
  assert.equal(sent[0].body, undefined);

  answer = () => new Response('', { status: 200 });
  assert.deepEqual(await c.setObject({ type: 'user', id: 'a b', etag: '"7"' }), {});
  assert.equal(sent[1].url, 'https://dir.test/api/v3/directory/object');
  assert.equal(sent[1].method, 'POST');
  assert.equal(sent[1].headers['if-match'], '"7"');
  assert.equal(sent[1].headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(sent[1].body), { object: { type: 'user', id: 'a b', etag: '"7"' } });

  await c.deleteObject('user', 'a/b', '');
  assert.equal(sent[2].url, 'https://dir.test/api/v3/directory/object/user/a%2Fb?with_relations=true');
  assert.equal(sent[2].method, 'DELETE');
  assert.equal(sent[2].headers['if-match'], undefined);

  await c.setManifest('types: {}\n');
  assert.equal(sent[3].body, 'types: {}\n');
  assert.equal(sent[3].headers['content-type'], 'application/yaml');

  answer = () => new Response('types: {}\n', { status: 200 });
  assert.equal(await c.getManifest(), 'types: {}\n');

  answer = () => json(200, { decisions: [] });
  await c.call('authorizer', 'POST', '/api/v2/authz/is', { body: { a: 1 } });
  assert.equal(sent.at(-1).url, 'https://authz.test/api/v2/authz/is');
  assert.equal(sent.at(-1).headers.authorization, 'Basic ak');
});

test('failures: no such service, an unreachable server, an error answer', async () => {
  fakeFetch();
  const c = makeClient({ directoryServiceUrl: 'https://dir.test' });
  await assert.rejects(c.call('authorizer', 'GET', '/x'), (e) => e.status === 0 && e.message === 'this server has no authorizer service configured');
  assert.equal(sent.length, 0);
  answer = () => {
    throw new TypeError('fetch failed');
  };
  await assert.rejects(c.check({}), (e) => e.status === 0 && e.message === 'cannot reach https://dir.test: fetch failed');
  answer = () => json(409, { message: 'E20024 etag mismatch', details: [{ domain: 'E20024' }] });
  await assert.rejects(c.setRelation({}), (e) => e.status === 409 && e.code === 'E20024');
  assert.equal(sent.at(-1).headers.authorization, undefined); // no key configured, none sent
});

test('the key lives in the session storage, and without one it lives in the page', () => {
  const store = new Map();
  globalThis.sessionStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, v),
    removeItem: (k) => store.delete(k),
  };
  assert.equal(storedKey(), '');
  storeKey('abc');
  assert.equal(storedKey(), 'abc');
  storeKey('');
  assert.equal(storedKey(), '');
  assert.equal(store.size, 0);
  globalThis.sessionStorage = {
    getItem: () => {
      throw new Error('disabled');
    },
    setItem: () => {
      throw new Error('disabled');
    },
  };
  assert.equal(storedKey(), '');
  assert.doesNotThrow(() => storeKey('abc'));
});

test('typed JSON is parsed with the field named in its error', () => {
  assert.equal(parseJSON('  ', 'the context'), undefined);
  assert.deepEqual(parseJSON('{"a": [1]}', 'the context'), { a: [1] });
  assert.throws(() => parseJSON('{a}', 'the context'), (e) => e instanceof ApiError && /^the context is not valid JSON: /.test(e.message));
});
