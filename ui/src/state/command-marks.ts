// What a command really runs, read from its words: the program behind
// assignments, keywords and wrappers, and whether sudo stands in front.

export type Mark =
  /** The command reads the text piped into it as a program. */
  | { kind: 'interpreter'; program: string }
  /** Output goes to a file (not to another descriptor or /dev/null). */
  | { kind: 'redirect'; target: string }
  | { kind: 'sudo'; user: string | null }
  /** The command holds another command whose output becomes part of it. */
  | { kind: 'substitution' };

const INTERPRETER =
  /^(?:sh|bash|zsh|dash|ksh|mksh|ash|fish|csh|tcsh|busybox|python(?:\d+(?:\.\d+)*)?|pypy\d*|node|nodejs|deno|bun|perl\d*|ruby(?:\d+(?:\.\d+)*)?|php(?:\d+(?:\.\d+)*)?|lua(?:jit|\d+(?:\.\d+)*)?|tclsh|Rscript|osascript|pwsh|powershell)$/;
// Words that come before the program a command really runs.
const KEYWORDS = new Set(['!', '{', '(', 'if', 'then', 'elif', 'else', 'do', 'while', 'until', 'time', 'noglob', 'nocorrect', 'builtin', 'nohup']);
const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*(?:\[[^\]]*\])?\+?=/;

// Options of the wrappers that take a value in the next word.
const SUDO_VALUE_OPTIONS = new Set(['u', 'g', 'p', 'C', 'D', 'r', 't', 'T', 'U']);
const SUDO_LONG_VALUE_OPTIONS = new Set(['--user', '--group', '--prompt', '--close-from', '--chdir', '--host', '--role', '--type', '--command-timeout', '--other-user']);

/**
 * The marks a command's words give: sudo in front, and an interpreter when
 * the command reads a pipe. Walks past assignments, keywords and wrappers
 * (sudo, env, nice, exec…) to the program the command runs.
 */
export function programMarks(words: readonly string[], piped: boolean): Mark[] {
  const marks: Mark[] = [];
  let at = 0;
  const skipOptions = (valueOptions: Set<string>, longValueOptions: Set<string>, onValue?: (option: string, value: string) => void) => {
    while (at < words.length && words[at]!.startsWith('-') && words[at] !== '-') {
      const word = words[at++]!;
      if (word === '--') return;
      if (word.startsWith('--')) {
        const [name, inline] = word.split('=', 2) as [string, string | undefined];
        if (inline !== undefined) onValue?.(name, inline);
        else if (longValueOptions.has(name) && at < words.length) onValue?.(name, words[at++]!);
        continue;
      }
      for (let k = 1; k < word.length; k++) {
        if (!valueOptions.has(word[k]!)) continue;
        const inline = word.slice(k + 1);
        if (inline) onValue?.(`-${word[k]}`, inline);
        else if (at < words.length) onValue?.(`-${word[k]}`, words[at++]!);
        break;
      }
    }
  };
  for (;;) {
    const word = words[at];
    if (word === undefined) break;
    if (ASSIGNMENT.test(word) || KEYWORDS.has(word)) {
      at++;
      continue;
    }
    const name = basename(word);
    if (name === 'sudo' || name === 'doas') {
      at++;
      let user: string | null = null;
      skipOptions(name === 'sudo' ? SUDO_VALUE_OPTIONS : new Set(['u', 'C']), SUDO_LONG_VALUE_OPTIONS, (option, value) => {
        if (option === '-u' || option === '--user') user = value;
      });
      marks.push({ kind: 'sudo', user });
      continue;
    }
    if (name === 'env') {
      at++;
      skipOptions(new Set(['u', 'C', 'S']), new Set(['--unset', '--chdir', '--split-string']));
      continue;
    }
    if (name === 'nice' || name === 'command' || name === 'exec') {
      at++;
      skipOptions(new Set(name === 'nice' ? ['n'] : name === 'exec' ? ['a'] : []), new Set(['--adjustment']));
      continue;
    }
    if (piped && INTERPRETER.test(name)) marks.push({ kind: 'interpreter', program: name });
    break;
  }
  return marks;
}

// Marks read best in the order a reader meets them: who runs it, what it
// runs, where its output goes.
const ORDER: Mark['kind'][] = ['sudo', 'interpreter', 'substitution', 'redirect'];

/** The marks in reading order, each once. */
export function orderedMarks(marks: readonly Mark[]): Mark[] {
  const unique = marks.filter((mark, index) => marks.findIndex((other) => JSON.stringify(other) === JSON.stringify(mark)) === index);
  return unique.sort((a, b) => ORDER.indexOf(a.kind) - ORDER.indexOf(b.kind));
}

function basename(word: string): string {
  return word.slice(word.lastIndexOf('/') + 1);
}
