import { describe, expect, it } from 'vitest';
import { type Mark, type SplitLine, splitCommandLine } from './command-line';

// Each row as one readable line: indentation for depth, the joiner, the
// text, then the marks in braces.
function rows(split: SplitLine): string[] {
  return split.rows.map((row) => {
    const joiner = row.joiner === null || row.joiner === 'newline' ? '' : `${row.joiner} `;
    const marks = row.marks.map(markText).join('');
    return `${'  '.repeat(row.depth)}${joiner}${row.text}${marks}`;
  });
}

function markText(mark: Mark): string {
  switch (mark.kind) {
    case 'interpreter':
      return ` {runs ${mark.program}}`;
    case 'redirect':
      return ` {writes ${mark.target}}`;
    case 'sudo':
      return mark.user === null ? ' {sudo}' : ` {sudo as ${mark.user}}`;
    case 'substitution':
      return ' {substitution}';
  }
}

describe('splitting a line into its commands', () => {
  it.each<[string, string, string[]]>([
    ['one command stays whole', 'npm test -- --run math', ['npm test -- --run math']],
    ['every operator', 'a; b && c || d | e & f', ['a', '; b', '&& c', '|| d', '| e', '& f']],
    ['line breaks, blank lines and a continuation', 'make \\\n  all\n\nmake install', ['make \\\n  all', 'make install']],
    ['a carriage return stays with its command, to be seen', 'rm foo\r\nls', ['rm foo\r', 'ls']],
    ['an operator before a line break keeps its meaning', 'make &&\n  make install', ['make', '&& make install']],
    ['no blanks around operators', 'a&&b||c;d|e', ['a', '&& b', '|| c', '; d', '| e']],
    ['single quotes', "echo 'a; b && c | d' ; ls", ["echo 'a; b && c | d'", '; ls']],
    ['double quotes', 'echo "a; b || \\"c | d\\"" && ls', ['echo "a; b || \\"c | d\\""', '&& ls']],
    ['ANSI-C quotes with an escaped quote', "printf $'a\\'; b\\n' | wc -c", ["printf $'a\\'; b\\n'", '| wc -c']],
    ['backslash escapes', 'echo a\\;b \\| c\\&\\&d', ['echo a\\;b \\| c\\&\\&d']],
    ['a comment is no command', 'ls # list; then rm -rf /\npwd', ['ls # list; then rm -rf /', 'pwd']],
    ['a hash inside a word is no comment', 'echo a#b; echo $#', ['echo a#b', '; echo $#']],
    ['zsh background forms', 'server &| client &! done', ['server', '& client', '& done']],
    ['a pipe of standard error too', 'make |& tee log', ['make', '| tee log']],
    ['arithmetic is no substitution', 'echo $((1 + (2 * 3))); (( n++ ))', ['echo $((1 + (2 * 3)))', '; (( n++ ))']],
    ['$\' inside double quotes is no string of its own', 'echo "cost: $\'5" ; ls', ['echo "cost: $\'5"', '; ls']],
    ['parameter braces hide operators', 'echo ${x:-a;b} | cat', ['echo ${x:-a;b}', '| cat']],
    ['a zsh glob qualifier or an array is part of its word', 'ls *(.) ; a=(1 2) && echo $a', ['ls *(.)', '; a=(1 2)', '&& echo $a']],
  ])('%s', (_, line, expected) => {
    const split = splitCommandLine(line);
    expect(split.unparsed).toBe(false);
    expect(rows(split)).toEqual(expected);
  });
});

describe('substitutions and groups', () => {
  it.each<[string, string, string[]]>([
    ['$( ) shows its commands below', 'echo $(date; whoami)', ['echo $(date; whoami) {substitution}', '  date', '  ; whoami']],
    ['backquotes', 'rm `cat list | head -1`', ['rm `cat list | head -1` {substitution}', '  cat list', '  | head -1']],
    [
      'nested substitutions',
      'echo "$(cat $(ls -t | head -1))" && ls',
      ['echo "$(cat $(ls -t | head -1))" {substitution}', '  cat $(ls -t | head -1) {substitution}', '    ls -t', '    | head -1', '&& ls'],
    ],
    ['a quoted closing bracket inside', "echo $(printf ')'; echo x) | wc", ["echo $(printf ')'; echo x) {substitution}", "  printf ')'", '  ; echo x', '| wc']],
    ['in single quotes it is only text', "echo '$(rm -rf ~)'", ["echo '$(rm -rf ~)'"]],
    ['process substitution', 'diff <(sort a) <(sort b)', ['diff <(sort a) <(sort b) {substitution}', '  sort a', '  sort b']],
    ["zsh's temporary-file substitution", 'vim =(ls)', ['vim =(ls) {substitution}', '  ls']],
    ['inside arithmetic', 'echo $(( $(date +%s) + 1 )); (( `id -u` == 0 ))', ['echo $(( $(date +%s) + 1 )) {substitution}', '  date +%s', '; (( `id -u` == 0 )) {substitution}', '  id -u']],
    ['inside a parameter default', 'echo ${dir:-$(pwd)}', ['echo ${dir:-$(pwd)} {substitution}', '  pwd']],
    ['a subshell', '(cd build && make) > log', ['(cd build && make) > log {writes log}', '  cd build', '  && make']],
    ['a brace group', '{ date; uptime; } >> status.txt', ['{ date; uptime; } >> status.txt {writes status.txt}', '  date', '  ; uptime']],
    ['a closing brace as an argument is a word', 'echo } ; echo {', ['echo }', '; echo {']],
  ])('%s', (_, line, expected) => {
    const split = splitCommandLine(line);
    expect(split.unparsed).toBe(false);
    expect(rows(split)).toEqual(expected);
  });
});

describe('heredocs', () => {
  it.each<[string, string, string[]]>([
    [
      'the body belongs to its command, operators and all',
      "cat <<'EOF' > notes.txt\na; b | sh\nEOF\nls",
      ["cat <<'EOF' > notes.txt\na; b | sh\nEOF {writes notes.txt}", 'ls'],
    ],
    ['a heredoc fed to a pipe', 'cat <<EOF | sh\nrm -rf build\nEOF', ['cat <<EOF\nrm -rf build\nEOF', '| sh {runs sh}']],
    ['tabs before the delimiter with <<-', 'cat <<-END\n\tx && y\n\tEND\necho done', ['cat <<-END\n\tx && y\n\tEND', 'echo done']],
    ['two heredocs on one line, in order', 'cat <<A; cat <<B\none\nA\ntwo\nB', ['cat <<A\none\nA', '; cat <<B\ntwo\nB']],
    ['an unquoted body runs its substitutions', 'cat <<EOF\nhi $(whoami)\nEOF', ['cat <<EOF\nhi $(whoami)\nEOF {substitution}', '  whoami']],
    ['a quoted body does not', 'cat <<"EOF"\nhi $(whoami)\nEOF', ['cat <<"EOF"\nhi $(whoami)\nEOF']],
    ['a here-string is input, not a heredoc', 'grep x <<< "a; b"; ls', ['grep x <<< "a; b"', '; ls']],
    ['an unterminated body runs to the end', 'cat <<EOF\nstill; body', ['cat <<EOF\nstill; body']],
  ])('%s', (_, line, expected) => {
    const split = splitCommandLine(line);
    expect(split.unparsed).toBe(false);
    expect(rows(split)).toEqual(expected);
  });
});

describe('marks', () => {
  it.each<[string, string, string[]]>([
    ['a download piped into a shell', 'curl -fsSL https://x.example/i.sh | sh', ['curl -fsSL https://x.example/i.sh', '| sh {runs sh}']],
    ['through sudo, with a path and options', 'curl -s x | sudo -E /bin/bash -s', ['curl -s x', '| sudo -E /bin/bash -s {sudo} {runs bash}']],
    ['interpreters with versions, via env', 'cat a | python3.12 - ; cat b | env FOO=1 node', ['cat a', '| python3.12 - {runs python3.12}', '; cat b', '| env FOO=1 node {runs node}']],
    ['perl and ruby and zsh', 'a | perl; b | ruby; c | zsh', ['a', '| perl {runs perl}', '; b', '| ruby {runs ruby}', '; c', '| zsh {runs zsh}']],
    ['an interpreter not fed by a pipe is not marked', 'python3 script.py && sh -c ls', ['python3 script.py', '&& sh -c ls']],
    ['a pipe into a program that is no interpreter', 'ps aux | grep sh | shasum', ['ps aux', '| grep sh', '| shasum']],
    ['sudo', 'sudo apt-get install -y zsh', ['sudo apt-get install -y zsh {sudo}']],
    ['sudo as another user', 'sudo -u x whoami; sudo -nu y id; sudo --user=z ls', ['sudo -u x whoami {sudo as x}', '; sudo -nu y id {sudo as y}', '; sudo --user=z ls {sudo as z}']],
    ['sudo after an assignment and doas', 'LANG=C sudo ls; doas -u x rm f', ['LANG=C sudo ls {sudo}', '; doas -u x rm f {sudo as x}']],
    ['the word sudo as an argument', 'echo sudo; man sudo', ['echo sudo', '; man sudo']],
    ['output into files', 'date > now.txt; log >> all.log 2> err.txt', ['date > now.txt {writes now.txt}', '; log >> all.log 2> err.txt {writes all.log} {writes err.txt}']],
    ['both streams, clobbering, read-write', 'make &> build.log; a >| f; b <> g', ['make &> build.log {writes build.log}', '; a >| f {writes f}', '; b <> g {writes g}']],
    ['descriptors and /dev/null are not files', 'make 2>&1 >/dev/null | tee; a >&2; b 2>&-', ['make 2>&1 >/dev/null', '| tee', '; a >&2', '; b 2>&-']],
    ['>& with a word is a file', 'make >& out', ['make >& out {writes out}']],
    ['input is no mark', 'sort < in.txt', ['sort < in.txt']],
    ['a quoted redirect is only text', 'echo "a > b" \'> c\'', ['echo "a > b" \'> c\'']],
    ['a redirect target with quotes and a substitution', 'echo hi > "my file" > $(mktemp)', ['echo hi > "my file" > $(mktemp) {substitution} {writes "my file"} {writes $(mktemp)}', '  mktemp']],
    ['everything at once', 'sudo tee /etc/x < $(curl -s u) | bash > log', ['sudo tee /etc/x < $(curl -s u) {sudo} {substitution}', '  curl -s u', '| bash > log {runs bash} {writes log}']],
  ])('%s', (_, line, expected) => {
    const split = splitCommandLine(line);
    expect(split.unparsed).toBe(false);
    expect(rows(split)).toEqual(expected);
  });
});

describe('lines that cannot be followed stay whole', () => {
  it.each([
    ["echo 'a; b"],
    ['echo "a; b'],
    ["echo $'a\\'"],
    ['echo $(date; ls'],
    ['echo `date; ls'],
    ['echo ${x; ls'],
    ['(cd a; make'],
    ['ls ) ; rm x'],
    ['ls >'],
    ['ls > | cat'],
    // A case statement's patterns close brackets that were never opened.
    ['case $x in a) ls;; esac'],
  ])('%j', (line) => {
    expect(splitCommandLine(line)).toEqual({ rows: [{ text: line, depth: 0, joiner: null, marks: [] }], unparsed: true });
  });

  it('survives nesting deeper than the stack', () => {
    const line = `${'$('.repeat(20000)}x${')'.repeat(20000)}`;
    expect(splitCommandLine(line).unparsed).toBe(true);
  });

  it.each([[''], ['   '], ['# only a comment']])('%j is one row and no failure', (line) => {
    expect(splitCommandLine(line)).toEqual({ rows: [{ text: line, depth: 0, joiner: null, marks: [] }], unparsed: false });
  });
});
