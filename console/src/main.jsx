import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './styles.css';
import favicon from './favicon.svg';
import { loadConfig, makeClient, storedKey, storeKey } from './api.js';
import { navigate, segments, useLocation } from './router.js';
import { ErrorBox, Link, Loading } from './ui.jsx';
import { ModelScreen } from './screens/model.jsx';
import { ObjectsScreen } from './screens/objects.jsx';
import { CheckScreen } from './screens/check.jsx';
import { AuthzenScreen } from './screens/authzen.jsx';
import { AuthorizerScreen } from './screens/authorizer.jsx';
import { ApisScreen } from './screens/apis.jsx';

const PAGES = [
  { id: 'model', href: '/ui/directory/model', label: 'Directory model', match: ['directory', 'model'] },
  { id: 'objects', href: '/ui/directory/objects', label: 'Objects', match: ['directory', 'objects'] },
  { id: 'check', href: '/ui/directory/check', label: 'Check', match: ['directory', 'check'] },
  { id: 'authzen', href: '/ui/authzen', label: 'AuthZEN', match: ['authzen'] },
  { id: 'authorizer', href: '/ui/authorizer', label: 'Authorizer', match: ['authorizer'] },
  { id: 'apis', href: '/ui/apis', label: 'API documents', match: ['apis'] },
];

function pageFor(segs) {
  return PAGES.find((p) => p.match.every((m, i) => segs[i] === m));
}

function KeyPrompt({ error, onKey }) {
  const [key, setKey] = useState('');
  return (
    <div class="modal-back">
      <form
        class="modal stack"
        role="dialog"
        aria-modal="true"
        aria-labelledby="key-title"
        onSubmit={(e) => {
          e.preventDefault();
          if (key) onKey(key);
        }}
        onKeyDown={(e) => {
          // Tab wraps around inside the dialog.
          if (e.key !== 'Tab') return;
          const items = [...e.currentTarget.querySelectorAll('input, button:not([disabled])')];
          const first = items[0];
          const last = items[items.length - 1];
          if (!e.shiftKey && document.activeElement === last) {
            e.preventDefault();
            first.focus();
          } else if (e.shiftKey && document.activeElement === first) {
            e.preventDefault();
            last.focus();
          }
        }}
      >
        <h2 id="key-title">API key</h2>
        <p class="notice">This server requires an API key. It is kept for this browser tab only.</p>
        <label class="field">
          API key
          <input type="password" name="apiKey" autoFocus autoComplete="off" value={key} onInput={(e) => setKey(e.currentTarget.value)} />
        </label>
        <ErrorBox error={error} />
        <div class="row">
          <button class="primary" type="submit" disabled={!key}>
            Sign in
          </button>
        </div>
      </form>
    </div>
  );
}

function App() {
  const { path, query } = useLocation();
  const [state, setState] = useState({ phase: 'loading' });

  const connect = async (key) => {
    setState((s) => ({ ...s, phase: s.phase === 'key' ? 'key' : 'loading', busy: true }));
    try {
      const { needKey, config, authenticationType } = await loadConfig(key);
      if (needKey && !key) {
        storeKey('');
        setState({ phase: 'key', error: null });
        return;
      }
      // A key the server accepted also serves the gateways when the configuration names none.
      const withKeys = {
        ...config,
        directoryApiKey: config.directoryApiKey || key || '',
        authorizerApiKey: config.authorizerApiKey || key || '',
      };
      storeKey(key || '');
      setState({ phase: 'ready', client: makeClient(withKeys), config, authenticationType, key });
    } catch (error) {
      if (error.status === 401) {
        storeKey('');
        setState({ phase: 'key', error });
      } else {
        setState({ phase: 'failed', error });
      }
    }
  };

  useEffect(() => {
    connect(storedKey());
  }, []);

  const segs = segments(path);
  // The console's start page also stands for the bare root and for a section without a screen
  // ("/ui/directory", which the client's commands open).
  const home = !segs.length || (segs.length === 1 && segs[0] === 'directory');
  useEffect(() => {
    if (home) navigate('/ui/directory/model', { replace: true });
  }, [path]);

  const page = pageFor(segs);
  useEffect(() => {
    document.title = page ? `${page.label} · ostrel console` : 'ostrel console';
  }, [page]);

  let body;
  if (state.phase === 'loading') body = <Loading what="Loading the console configuration" />;
  else if (state.phase === 'failed')
    body = (
      <div class="stack">
        <h1>The console cannot start</h1>
        <ErrorBox error={state.error} />
        <div>
          <button onClick={() => connect(storedKey())}>Try again</button>
        </div>
      </div>
    );
  else if (state.phase === 'key') body = <p class="notice">Sign in with an API key to use the console.</p>;
  else if (home) body = null;
  else if (!page)
    body = (
      <div>
        <h1>Page not found</h1>
        <p>
          <Link href="/ui/directory/model">Go to the directory model</Link>
        </p>
      </div>
    );
  else {
    const props = { client: state.client, config: state.config, segs: segs.slice(page.match.length), query };
    body = {
      model: <ModelScreen {...props} />,
      objects: <ObjectsScreen {...props} />,
      check: <CheckScreen {...props} />,
      authzen: <AuthzenScreen {...props} />,
      authorizer: <AuthorizerScreen {...props} />,
      apis: <ApisScreen {...props} />,
    }[page.id];
  }

  return (
    <div class="shell">
      {/* While the key prompt is open the rest of the page is inert: keyboard focus stays in the dialog. */}
      <a class="skip" href="#main" inert={state.phase === 'key' ? '' : undefined}>
        Skip to content
      </a>
      <nav class="sidebar" aria-label="Console" inert={state.phase === 'key' ? '' : undefined}>
        <div class="brand">
          <img src={favicon} alt="" width="24" height="24" />
          ostrel
        </div>
        <ul class="nav">
          {PAGES.map((p) => (
            <li>
              <Link href={p.href} aria-current={page && page.id === p.id ? 'page' : undefined}>
                {p.label}
              </Link>
            </li>
          ))}
        </ul>
        {state.phase === 'ready' && state.key ? (
          <p>
            <button
              type="button"
              onClick={() => {
                storeKey('');
                setState({ phase: 'key', error: null });
              }}
            >
              Sign out
            </button>
          </p>
        ) : null}
      </nav>
      <main id="main" tabIndex={-1} inert={state.phase === 'key' ? '' : undefined}>
        {body}
      </main>
      {state.phase === 'key' ? <KeyPrompt error={state.error} onKey={(k) => connect(k)} /> : null}
    </div>
  );
}

render(<App />, document.getElementById('app'));
