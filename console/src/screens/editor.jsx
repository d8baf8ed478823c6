// The YAML code editor: CodeMirror with YAML highlighting, and the server's errors marked at their line.
import { useEffect, useRef } from 'preact/hooks';
import { EditorView, basicSetup } from 'codemirror';
import { yaml } from '@codemirror/lang-yaml';
import { lintGutter, setDiagnostics } from '@codemirror/lint';

// The editor owns its text while the user types: `value` replaces it only when `generation` changes
// (a reload, a discard), so the editor's own changes are never written back into it.
export function YamlEditor({ value, generation, onChange, error, label }) {
  const host = useRef(null);
  const view = useRef(null);
  const change = useRef(onChange);
  change.current = onChange;

  useEffect(() => {
    view.current = new EditorView({
      doc: value,
      parent: host.current,
      extensions: [
        basicSetup,
        yaml(),
        lintGutter(),
        EditorView.contentAttributes.of({ 'aria-label': label }),
        EditorView.updateListener.of((u) => u.docChanged && change.current(u.state.doc.toString())),
      ],
    });
    return () => view.current.destroy();
  }, []);

  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [generation]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const diags = [];
    if (error && error.line > 0 && error.line <= v.state.doc.lines) {
      const line = v.state.doc.line(error.line);
      diags.push({ from: line.from, to: line.to, severity: 'error', message: error.message });
      v.dispatch({ selection: { anchor: line.from }, scrollIntoView: true });
    }
    v.dispatch(setDiagnostics(v.state, diags));
  }, [error]);

  return <div class="editor" ref={host} data-testid="manifest-editor" />;
}
