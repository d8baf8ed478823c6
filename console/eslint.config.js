// The console's lint: ESLint's recommended rules over the sources (browser modules with JSX) and the
// build and test scripts (Node.js modules). `npm run lint` runs it; CTest runs it as console_lint.
import js from '@eslint/js';

const browser = Object.fromEntries(
  [
    'window', 'document', 'location', 'history', 'navigator', 'fetch', 'URL', 'URLSearchParams', 'sessionStorage',
    'localStorage', 'console', 'setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame',
    'cancelAnimationFrame', 'Blob', 'File', 'FileReader', 'FormData', 'Headers', 'Request', 'Response', 'AbortController',
    'Event', 'CustomEvent', 'HTMLElement', 'Node', 'ResizeObserver', 'MutationObserver', 'TextEncoder', 'TextDecoder',
    'atob', 'btoa', 'alert', 'confirm', 'getComputedStyle', 'structuredClone', 'queueMicrotask',
  ].map((name) => [name, 'readonly']),
);
const node = Object.fromEntries(
  ['process', 'console', 'Buffer', 'setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'fetch', 'URL',
    'URLSearchParams', 'AbortController', 'TextEncoder', 'TextDecoder', 'structuredClone', 'queueMicrotask', 'Response',
    'Request', 'Headers'].map((name) => [name, 'readonly']),
);

// Marks the components a JSX element names as used, which ESLint's scope analysis does not see by
// itself: <Foo /> and <Foo.Bar /> use Foo; lower-case names are HTML elements.
const jsx = {
  rules: {
    'uses-vars': {
      meta: { type: 'problem', schema: [] },
      create(context) {
        return {
          JSXOpeningElement(node) {
            let name = node.name;
            while (name.type === 'JSXMemberExpression') name = name.object;
            if (name.type === 'JSXIdentifier' && /^[A-Z]/.test(name.name)) {
              context.sourceCode.markVariableAsUsed(name.name, node);
            }
          },
        };
      },
    },
  },
};

export default [
  { ignores: ['node_modules/', 'dist/'] },
  js.configs.recommended,
  {
    files: ['src/**/*.{js,jsx}'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      parserOptions: { ecmaFeatures: { jsx: true } },
      globals: browser,
    },
    plugins: { jsx },
    rules: { 'jsx/uses-vars': 'error' },
  },
  {
    files: ['*.{js,mjs}', 'test/**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: node },
  },
  // The browser test hands functions to the page, where they run with the page's globals.
  { files: ['test/browser.mjs'], languageOptions: { globals: { ...node, ...browser } } },
];
