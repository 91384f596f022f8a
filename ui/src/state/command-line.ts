// A shell command line taken apart for reading: the separate commands it
// runs, each with what a reader could miss in it. This is a display aid for
// the permission card and nothing more; whether a command may run is decided
// in the core, never from this split.
//
// The scanner follows the shell's own rules for quotes (single, double and
// ANSI-C $'…'), backslash escapes, heredocs, comments and substitutions, so
// an operator inside any of them never splits. A line it cannot follow
// (an unclosed quote, bracket or substitution) stays whole with a note:
// showing the line as written is safer than showing a wrong split.

import { type Mark, orderedMarks, programMarks } from './command-marks';

export type { Mark };

/** What joined a command to the one before it in the same list. */
export type Joiner = ';' | '&&' | '||' | '|' | '&' | 'newline';

export interface CommandRow {
  text: string;
  /** 0 for the line's own commands, one more inside each substitution or group. */
  depth: number;
  joiner: Joiner | null;
  marks: Mark[];
}

export interface SplitLine {
  rows: CommandRow[];
  /** True when the line could not be followed and is one row as written. */
  unparsed: boolean;
}

interface Heredoc {
  owner: Command;
  delimiter: string;
  stripTabs: boolean;
  expands: boolean;
}

interface Command {
  start: number;
  end: number;
  joiner: Joiner | null;
  depth: number;
  words: string[];
  marks: Mark[];
  children: Command[];
  heredocText: string;
  piped: boolean;
  text: string;
}

class Unfollowable extends Error {}

type Closer = ')' | '}' | null;

const BLANK = /[ \t]/;
// Characters that end an unquoted word.
const WORD_END = /[ \t\n;&|<>()]/;
const REDIRECT = /(?:\d+|\{[A-Za-z_][A-Za-z0-9_]*\})?(?:&>>|&>|>>|>\||>!|>&|<<<|<<-|<<|<>|<&|>|<)/y;
const DISCARDS = new Set(['/dev/null', '/dev/stdout', '/dev/stderr', '/dev/tty']);

class Scanner {
  private i = 0;
  private pending: Heredoc[] = [];

  constructor(private readonly s: string) {}

  /** The whole text as a list of top-level commands. */
  run(depth: number): Command[] {
    return this.list(null, depth);
  }

  private newCommand(joiner: Joiner | null, depth: number): Command {
    return { start: -1, end: -1, joiner, depth, words: [], marks: [], children: [], heredocText: '', piped: joiner === '|', text: '' };
  }

  // Reads commands until the closer (or the end of the text when null) and
  // returns them; the closer itself is consumed.
  private list(closer: Closer, depth: number): Command[] {
    const s = this.s;
    const out: Command[] = [];
    let command = this.newCommand(null, depth);
    const finish = (next: Joiner | null) => {
      if (command.start >= 0) {
        // Only blanks are trimmed: a stray control character stays to be seen.
        command.text = s.slice(command.start, command.end).replace(/^[ \t\n]+|[ \t\n]+$/g, '');
        out.push(command);
        command = this.newCommand(next, depth);
      } else if (next !== null && next !== 'newline') {
        // An operator after nothing (a leading ";" or a second one) joins
        // what follows as it would have.
        command = this.newCommand(next, depth);
      }
    };
    const touch = (from: number) => {
      if (command.start < 0) command.start = from;
      command.end = this.i;
    };

    for (;;) {
      this.skipBlanks();
      if (this.i >= s.length) {
        if (closer !== null) throw new Unfollowable();
        finish(null);
        return out;
      }
      const from = this.i;
      const c = s[this.i]!;
      const atStart = command.words.length === 0;

      if (c === ')' && closer === ')') {
        finish(null);
        this.i++;
        return out;
      }
      if (c === ')') throw new Unfollowable();
      if (c === '}' && closer === '}' && atStart && this.endsWord(this.i + 1)) {
        finish(null);
        this.i++;
        return out;
      }
      if (c === '\n') {
        this.i++;
        this.readHeredocBodies();
        finish('newline');
        continue;
      }
      if (c === '#') {
        while (this.i < s.length && s[this.i] !== '\n') this.i++;
        if (command.start >= 0) command.end = this.i;
        continue;
      }
      if (c === ';') {
        // ";;", ";&" and ";|" end a case branch; any of them ends a command.
        this.i += /[;&|]/.test(s[this.i + 1] ?? '') ? 2 : 1;
        finish(';');
        continue;
      }
      if (c === '&' && s[this.i + 1] === '&') {
        this.i += 2;
        finish('&&');
        continue;
      }
      if (c === '|' && s[this.i + 1] === '|') {
        this.i += 2;
        finish('||');
        continue;
      }
      if (c === '|') {
        this.i += s[this.i + 1] === '&' ? 2 : 1;
        finish('|');
        continue;
      }
      if (c === '&' && s[this.i + 1] !== '>') {
        // "&|" and "&!" are zsh's ways of running in the background, disowned.
        this.i += /[|!]/.test(s[this.i + 1] ?? '') ? 2 : 1;
        finish('&');
        continue;
      }
      // <(…) and >(…), and zsh's =(…), run a command for a file name.
      if ((c === '<' || c === '>' || c === '=') && s[this.i + 1] === '(') {
        this.i += 2;
        this.substitution(command, ')');
        command.words.push(s.slice(from, this.i));
        touch(from);
        continue;
      }
      REDIRECT.lastIndex = this.i;
      const redirect = REDIRECT.exec(s);
      if (redirect) {
        this.i += redirect[0].length;
        this.redirect(command, redirect[0].replace(/^(?:\d+|\{[^}]*\})/, ''));
        touch(from);
        continue;
      }
      if (c === '(' && s[this.i + 1] === '(' && atStart) {
        // (( … )) is arithmetic, not two subshells.
        this.skipParens(command);
        command.words.push(s.slice(from, this.i));
        touch(from);
        continue;
      }
      if (c === '(' && atStart) {
        this.i++;
        this.group(command, ')');
        command.words.push('(');
        touch(from);
        continue;
      }
      if (c === '{' && this.endsWord(this.i + 1) && (atStart || command.words.at(-1)!.endsWith('()'))) {
        this.i++;
        this.group(command, '}');
        command.words.push('{');
        touch(from);
        continue;
      }
      command.words.push(this.word(command));
      // Every branch above consumes something; a word that took nothing
      // would loop for ever.
      if (this.i === from) throw new Unfollowable();
      touch(from);
    }
  }

  private endsWord(at: number): boolean {
    return at >= this.s.length || WORD_END.test(this.s[at]!);
  }

  private skipBlanks() {
    const s = this.s;
    while (this.i < s.length) {
      if (BLANK.test(s[this.i]!)) this.i++;
      else if (s[this.i] === '\\' && s[this.i + 1] === '\n') this.i += 2;
      else break;
    }
  }

  // A subshell or brace group: its commands become rows of their own below
  // the group's row.
  private group(owner: Command, closer: ')' | '}') {
    owner.children.push(...this.list(closer, owner.depth + 1));
  }

  private substitution(owner: Command, closer: ')') {
    this.group(owner, closer);
    owner.marks.push({ kind: 'substitution' });
  }

  private redirect(command: Command, operator: string) {
    this.skipBlanks();
    if (this.i >= this.s.length || /[\n;&|<>()]/.test(this.s[this.i]!)) throw new Unfollowable();
    const from = this.i;
    const target = this.word(command);
    const raw = this.s.slice(from, this.i);
    if (operator === '<<' || operator === '<<-') {
      this.pending.push({ owner: command, delimiter: target, stripTabs: operator === '<<-', expands: !/['"\\]/.test(raw) });
      return;
    }
    if (operator === '>&' || operator === '<&') {
      // A descriptor ("2>&1", ">&-") is no file; a word is, in zsh and bash.
      if (operator === '<&' || /^(?:\d+|-|p)$/.test(target)) return;
    } else if (!operator.includes('>')) {
      // Input only: "<", "<<<".
      if (operator !== '<>') return;
    }
    if (DISCARDS.has(target)) return;
    command.marks.push({ kind: 'redirect', target: raw });
  }

  // One word, up to the next blank or operator; returns its text with quotes
  // removed (substitutions are kept as written).
  private word(owner: Command): string {
    const s = this.s;
    let value = '';
    while (this.i < s.length) {
      const c = s[this.i]!;
      if (WORD_END.test(c)) {
        // A bracket inside a word is zsh's glob qualifier or an array: kept.
        if (c !== '(') break;
        const from = this.i;
        this.skipParens();
        value += s.slice(from, this.i);
        continue;
      }
      if (c === '\\') {
        if (s[this.i + 1] !== '\n') value += s[this.i + 1] ?? '';
        this.i += 2;
      } else if (c === "'") {
        const end = s.indexOf("'", this.i + 1);
        if (end < 0) throw new Unfollowable();
        value += s.slice(this.i + 1, end);
        this.i = end + 1;
      } else if (c === '"') {
        value += this.doubleQuoted(owner);
      } else if (c === '$') {
        value += this.dollar(owner);
      } else if (c === '`') {
        value += this.backquoted(owner);
      } else {
        value += c;
        this.i++;
      }
    }
    return value;
  }

  private doubleQuoted(owner: Command): string {
    const s = this.s;
    this.i++;
    let value = '';
    for (;;) {
      if (this.i >= s.length) throw new Unfollowable();
      const c = s[this.i]!;
      if (c === '"') {
        this.i++;
        return value;
      }
      if (c === '\\') {
        value += s.slice(this.i, this.i + 2);
        this.i += 2;
      } else if (c === '$') {
        value += this.dollar(owner, 'quoted');
      } else if (c === '`') {
        value += this.backquoted(owner);
      } else {
        value += c;
        this.i++;
      }
    }
  }

  // Anything starting with "$": a substitution, arithmetic, a parameter in
  // braces, an ANSI-C string, or a plain dollar sign.
  // Inside double quotes $'…' and $"…" are no strings of their own.
  private dollar(owner: Command, context: 'bare' | 'quoted' = 'bare'): string {
    const s = this.s;
    const from = this.i;
    const next = s[this.i + 1];
    if (next === '(' && s[this.i + 2] === '(') {
      this.i++;
      this.skipParens(owner);
      return s.slice(from, this.i);
    }
    if (next === '(') {
      this.i += 2;
      this.substitution(owner, ')');
      return s.slice(from, this.i);
    }
    if (next === '{') {
      this.i += 2;
      this.braced(owner);
      return s.slice(from, this.i);
    }
    if (next === "'" && context === 'bare') {
      let at = this.i + 2;
      while (at < s.length && s[at] !== "'") at += s[at] === '\\' ? 2 : 1;
      if (at >= s.length) throw new Unfollowable();
      this.i = at + 1;
      return s.slice(from + 2, at);
    }
    if (next === '"' && context === 'bare') {
      this.i++;
      return this.doubleQuoted(owner);
    }
    this.i++;
    return '$';
  }

  // The inside of ${…}, which may hold quotes and substitutions of its own.
  private braced(owner: Command) {
    const s = this.s;
    for (;;) {
      if (this.i >= s.length) throw new Unfollowable();
      const c = s[this.i]!;
      if (c === '}') {
        this.i++;
        return;
      }
      if (c === '\\') this.i += 2;
      else if (c === "'") {
        const end = s.indexOf("'", this.i + 1);
        if (end < 0) throw new Unfollowable();
        this.i = end + 1;
      } else if (c === '"') this.doubleQuoted(owner);
      else if (c === '$') this.dollar(owner);
      else if (c === '`') this.backquoted(owner);
      else this.i++;
    }
  }

  // `…`: the old form of $(…). Its text ends at the first unescaped
  // backquote and is read as a command line of its own.
  private backquoted(owner: Command): string {
    const s = this.s;
    const from = this.i;
    let at = this.i + 1;
    while (at < s.length && s[at] !== '`') at += s[at] === '\\' ? 2 : 1;
    if (at >= s.length) throw new Unfollowable();
    this.i = at + 1;
    owner.children.push(...new Scanner(s.slice(from + 1, at)).run(owner.depth + 1));
    owner.marks.push({ kind: 'substitution' });
    return s.slice(from, this.i);
  }

  // Skips a bracketed stretch, "(" included, to its matching ")", minding
  // quotes so a bracket inside them does not count. Substitutions inside
  // (arithmetic may hold them) belong to the owner.
  private skipParens(owner?: Command) {
    const s = this.s;
    let depth = 0;
    for (;;) {
      if (this.i >= s.length) throw new Unfollowable();
      const c = s[this.i]!;
      if (c === '\\') this.i += 2;
      else if (c === "'") {
        const end = s.indexOf("'", this.i + 1);
        if (end < 0) throw new Unfollowable();
        this.i = end + 1;
      } else if (c === '"') {
        this.doubleQuoted(owner ?? this.newCommand(null, 0));
      } else if (owner && (c === '`' || (c === '$' && /[({]/.test(s[this.i + 1] ?? '')))) {
        if (c === '`') this.backquoted(owner);
        else this.dollar(owner);
      } else {
        this.i++;
        if (c === '(') depth++;
        else if (c === ')' && --depth === 0) return;
      }
    }
  }

  // After a line break: the bodies of the heredocs opened on that line, in
  // order, each up to the line holding just its delimiter (or the end).
  private readHeredocBodies() {
    const s = this.s;
    const heredocs = this.pending;
    this.pending = [];
    for (const heredoc of heredocs) {
      const from = this.i;
      for (;;) {
        if (this.i >= s.length) break;
        let lineEnd = s.indexOf('\n', this.i);
        if (lineEnd < 0) lineEnd = s.length;
        const line = s.slice(this.i, lineEnd);
        this.i = Math.min(lineEnd + 1, s.length);
        if ((heredoc.stripTabs ? line.replace(/^\t+/, '') : line) === heredoc.delimiter) break;
      }
      const body = s.slice(from, this.i).replace(/\n$/, '');
      heredoc.owner.heredocText += `\n${body}`;
      if (heredoc.expands) this.substitutionsIn(body, heredoc.owner);
    }
  }

  // An unquoted heredoc's body is expanded: substitutions in it run.
  private substitutionsIn(body: string, owner: Command) {
    let at = 0;
    while (at < body.length) {
      const c = body[at];
      if (c === '\\') {
        at += 2;
      } else if (c === '$' || c === '`') {
        const inner = new Scanner(body);
        inner.i = at;
        if (c === '$') inner.dollar(owner);
        else inner.backquoted(owner);
        at = Math.max(inner.i, at + 1);
      } else {
        at++;
      }
    }
  }
}

// Rows in reading order: each command, then the commands inside it. Marks
// are settled here, since a heredoc's body can add one after its command
// ended.
function flatten(commands: Command[], rows: CommandRow[]) {
  for (const command of commands) {
    const marks = orderedMarks([...command.marks, ...programMarks(command.words, command.piped)]);
    rows.push({ text: command.text + command.heredocText, depth: command.depth, joiner: command.joiner, marks });
    flatten(command.children, rows);
  }
}

/** The commands of a shell line, in reading order, with what to notice in each. */
export function splitCommandLine(line: string): SplitLine {
  const whole: CommandRow[] = [{ text: line, depth: 0, joiner: null, marks: [] }];
  try {
    const rows: CommandRow[] = [];
    flatten(new Scanner(line).run(0), rows);
    // A blank line or a comment alone runs nothing, but is still shown.
    return { rows: rows.length > 0 ? rows : whole, unparsed: false };
  } catch {
    // Unfollowable, or nesting deep enough to exhaust the stack: either way
    // the line is shown whole.
    return { rows: whole, unparsed: true };
  }
}
