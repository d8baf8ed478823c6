// Shared pieces of the screens: links, fields, loading and error displays, JSON blocks.
import { useEffect, useRef, useState } from 'preact/hooks';
import { onLinkClick } from './router.js';

export function Link({ href, children, ...rest }) {
  return (
    <a href={href} onClick={onLinkClick} {...rest}>
      {children}
    </a>
  );
}

export function Field({ label, children }) {
  return (
    <label class="field">
      {label}
      {children}
    </label>
  );
}

export function Loading({ what = 'Loading' }) {
  return (
    <div class="loading" role="status">
      {what}…
    </div>
  );
}

export function ErrorBox({ error }) {
  if (!error) return null;
  const code = error.code ? ` (${error.code})` : '';
  const status = error.status ? `${error.status}: ` : '';
  return (
    <div class="error" role="alert">
      {status}
      {error.message}
      {code}
    </div>
  );
}

export function Json({ value, label }) {
  return (
    <pre class="json" tabIndex={0} aria-label={label}>
      {value === undefined ? '' : JSON.stringify(value, null, 2)}
    </pre>
  );
}

export function Decision({ value }) {
  return value ? <span class="badge yes">true</span> : <span class="badge no">false</span>;
}

// Runs an async action and keeps its state: {run, busy, error, result}.
export function useAction(fn) {
  const [state, setState] = useState({ busy: false, error: null, result: undefined });
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  const run = async (...args) => {
    setState((s) => ({ ...s, busy: true, error: null }));
    try {
      const result = await fn(...args);
      if (alive.current) setState({ busy: false, error: null, result });
      return result;
    } catch (error) {
      if (alive.current) setState({ busy: false, error, result: undefined });
      return undefined;
    }
  };
  const reset = () => setState({ busy: false, error: null, result: undefined });
  return { ...state, run, reset };
}

// Loads once per change of `deps`: {loading, error, data, reload}.
export function useLoad(fn, deps) {
  const [state, setState] = useState({ loading: true, error: null, data: undefined });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true, error: null }));
    fn().then(
      (data) => live && setState({ loading: false, error: null, data }),
      (error) => live && setState({ loading: false, error, data: undefined }),
    );
    return () => (live = false);
  }, [...deps, tick]);
  return { ...state, reload: () => setTick((t) => t + 1) };
}

export function Tabs({ tabs, value, onChange, label }) {
  const onKey = (e) => {
    const i = tabs.findIndex((t) => t.id === value);
    let next = -1;
    if (e.key === 'ArrowRight') next = (i + 1) % tabs.length;
    if (e.key === 'ArrowLeft') next = (i - 1 + tabs.length) % tabs.length;
    if (next >= 0) {
      e.preventDefault();
      onChange(tabs[next].id);
      e.currentTarget.querySelectorAll('[role=tab]')[next]?.focus();
    }
  };
  return (
    <div class="tabs" role="tablist" aria-label={label} onKeyDown={onKey}>
      {tabs.map((t) => (
        <button
          type="button"
          role="tab"
          id={`tab-${t.id}`}
          aria-selected={t.id === value ? 'true' : 'false'}
          tabIndex={t.id === value ? 0 : -1}
          onClick={() => onChange(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}
