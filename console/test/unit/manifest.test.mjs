// The manifest reader: relation targets, the model view's types, and where an error points.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorLine, isServerSyntaxError, readManifest, relationTargets, yamlSyntaxError } from '../../src/manifest.js';

test('relation targets: types, subject relations and wildcards', () => {
  assert.deepEqual(relationTargets('user | group#member | user:*'), [
    { type: 'user' },
    { type: 'group', relation: 'member' },
    { type: 'user', wildcard: true },
  ]);
  assert.deepEqual(relationTargets(' user ||'), [{ type: 'user' }]);
  assert.deepEqual(relationTargets(undefined), []);
  assert.deepEqual(relationTargets(null), []);
});

test('a manifest becomes types with relations and permissions in file order', () => {
  const text = `
model:
  version: 3
types:
  user: {}
  document:
    relations:
      owner: user
      viewer: user | group#member
    permissions:
      can_read: viewer | owner
`;
  assert.deepEqual(readManifest(text), {
    types: [
      { name: 'user', relations: [], permissions: [] },
      {
        name: 'document',
        relations: [
          { name: 'owner', expr: 'user', targets: [{ type: 'user' }] },
          { name: 'viewer', expr: 'user | group#member', targets: [{ type: 'user' }, { type: 'group', relation: 'member' }] },
        ],
        permissions: [{ name: 'can_read', expr: 'viewer | owner' }],
      },
    ],
  });
  assert.deepEqual(readManifest(''), { types: [] });
  assert.deepEqual(readManifest('types:\n  doc:\n    relations:\n      empty:\n'), {
    types: [{ name: 'doc', relations: [{ name: 'empty', expr: '', targets: [] }], permissions: [] }],
  });
});

test('text that is not a YAML mapping is refused', () => {
  assert.throws(() => readManifest('- a\n- b\n'), /the manifest is not a YAML mapping/);
  assert.throws(() => readManifest('just text'), /the manifest is not a YAML mapping/);
  assert.throws(() => readManifest('types: [unclosed'));
});

test('a server error points at the line it names, else at its relation or type', () => {
  const text = [
    'types:', //                1
    '  user: {}', //            2
    '  document:', //           3
    '    relations:', //        4
    '      owner: user', //     5
    '    permissions:', //      6
    "      'can_read': owner", // 7
    '  folder:', //             8
    '    relations:', //        9
    '      owner: user', //     10
  ].join('\n');
  const cases = [
    ['error at line 7, column 3: bad', 7],
    ['Line: 12 is wrong', 12],
    ["relation 'document:owner' is invalid", 5],
    ["permission 'document:can_read' has no target", 7],
    ["relation 'folder:owner' is invalid", 10],
    ["relation 'document:missing' is invalid", 3], // the type's line when the member is not there
    ["object type 'folder' is unknown", 8],
    ["object type 'nowhere' is unknown", 0],
    ['something else', 0],
    ['', 0],
  ];
  for (const [message, line] of cases) assert.equal(errorLine(message, text), line, message);
  assert.equal(errorLine(undefined), 0);
});

test('YAML syntax errors name the line of the mistake, without the position text', () => {
  const cases = [
    ['types:\n  user\n  group: {}\n', { line: 2, message: 'Implicit keys need to be on a single line' }], // a key without its colon
    ['a: b: c\n', { line: 1, message: 'Nested mappings are not allowed in compact mappings' }],
    ['types:\n  user: {}\n', null],
    ['', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(yamlSyntaxError(text), want, text);
  assert.equal(isServerSyntaxError('yaml: error at line 8, column 12: illegal map value'), true);
  assert.equal(isServerSyntaxError("relation 'a:b' is invalid"), false);
  assert.equal(isServerSyntaxError(undefined), false);
});
