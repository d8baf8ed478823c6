// The YAML code editor: CodeMirror with YAML highlighting, and the server's errors marked at their line.
import { useEffect, useRef } from 'preact/hooks';
import { EditorView, basicSetup } from 'codemirror';
import { yaml } from '@codemirror/lang-yaml';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { lintGutter, setDiagnostics } from '@codemirror/lint';
import { tags } from '@lezer/highlight';

// The colours of the tokens and of what is drawn behind them come from the console's palette
// (styles.css), which follows the system's light or dark theme; the editor's built-in colours are made
// for a light background only.
const tokenColours = HighlightStyle.define([
  { tag: [tags.keyword, tags.meta, tags.processingInstruction], color: 'var(--code-keyword)' },
  { tag: [tags.definition(tags.propertyName), tags.propertyName], color: 'var(--code-key)' },
  { tag: [tags.string, tags.special(tags.string), tags.attributeValue, tags.regexp, tags.escape], color: 'var(--code-string)' },
  { tag: [tags.atom, tags.bool, tags.null, tags.number, tags.labelName, tags.typeName], color: 'var(--code-atom)' },
  { tag: tags.comment, color: 'var(--code-comment)', fontStyle: 'italic' },
  { tag: tags.invalid, color: 'var(--bad)' },
]);
const paletteTheme = EditorView.theme({
  '.cm-activeLine': { backgroundColor: 'var(--code-active-line)' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--surface-2)' },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection': {
    backgroundColor: 'var(--code-selection)',
  },
  '.cm-selectionMatch, &.cm-focused .cm-matchingBracket, .cm-searchMatch': { backgroundColor: 'var(--code-match)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--text)' },
});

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
        syntaxHighlighting(tokenColours),
        paletteTheme,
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
