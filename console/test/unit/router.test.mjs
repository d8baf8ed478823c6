// The history router without a browser: a fake location and history stand in for the page's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { navigate, onLinkClick, segments } from '../../src/router.js';

// Each test starts on /ui/directory/model with a fresh fake; `calls` records the history calls.
let calls;
function fakeBrowser() {
  calls = [];
  const loc = { pathname: '/ui/directory/model', search: '' };
  const go = (kind) => (state, title, path) => {
    calls.push([kind, path]);
    const u = new URL(path, 'http://console.test');
    loc.pathname = u.pathname;
    loc.search = u.search;
  };
  globalThis.location = loc;
  globalThis.history = { pushState: go('push'), replaceState: go('replace') };
}

test('navigate pushes a new entry, replaces on request, and stays put on the current path', () => {
  fakeBrowser();
  navigate('/ui/directory/objects');
  navigate('/ui/directory/objects/user?page=2', { replace: true });
  navigate('/ui/directory/objects/user?page=2');
  navigate('/ui/directory/objects/user');
  assert.deepEqual(calls, [
    ['push', '/ui/directory/objects'],
    ['replace', '/ui/directory/objects/user?page=2'],
    ['push', '/ui/directory/objects/user'],
  ]);
});

function click(href, extra = {}, target = '') {
  let prevented = false;
  const e = {
    button: 0,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    ...extra,
    currentTarget: { target, getAttribute: (name) => (name === 'href' ? href : null) },
    preventDefault: () => {
      prevented = true;
    },
  };
  onLinkClick(e);
  return prevented;
}

test('a plain click routes inside the console; modified clicks and other targets are the browser’s', () => {
  fakeBrowser();
  assert.equal(click('/ui/authzen'), true);
  assert.deepEqual(calls, [['push', '/ui/authzen']]);
  for (const extra of [{ button: 1 }, { metaKey: true }, { ctrlKey: true }, { shiftKey: true }, { altKey: true }]) {
    assert.equal(click('/ui/apis', extra), false, JSON.stringify(extra));
  }
  assert.equal(click('/ui/apis', {}, '_blank'), false);
  assert.deepEqual(calls, [['push', '/ui/authzen']]);
});

test('segments are the decoded parts after /ui/', () => {
  const cases = [
    ['/ui/directory/objects/user/alice', ['directory', 'objects', 'user', 'alice']],
    ['/ui/directory/objects/user/a%2Fb%20c', ['directory', 'objects', 'user', 'a/b c']],
    ['/ui/directory//model/', ['directory', 'model']],
    ['/ui/', []],
    ['/ui', []],
    ['/ui/bad/%E0%A4%A', ['bad', '%E0%A4%A']], // malformed escapes stay as written
  ];
  for (const [path, want] of cases) assert.deepEqual(segments(path), want, path);
});
