import { describe, expect, it } from 'vitest';
import { hiddenCharacterCode, visiblePieces } from './visible-text';

describe('characters a reader could not see', () => {
  it.each<[string, string, string[]]>([
    ['plain text, tabs and line breaks stay as they are', 'ls\t-l\nrm x', ['ls\t-l\nrm x']],
    ['a direction override', 'echo \u202Etxt.sh', ['echo ', '\\u{202E}', 'txt.sh']],
    ['zero-width space and escape', 'rm\u200B -rf\u001b[2K', ['rm', '\\u{200B}', ' -rf', '\\u{001B}', '[2K']],
    ['a no-break space and a tag character', 'a\u00A0b\u{E0041}', ['a', '\\u{00A0}', 'b', '\\u{E0041}']],
    ['a lone surrogate', 'x\uD800', ['x', '\\u{D800}']],
    ['letters outside ASCII are shown as they are', 'echo café 😀', ['echo café 😀']],
  ])('%s', (_, text, expected) => {
    const pieces = visiblePieces(text);
    expect(pieces.map((piece) => (piece.hidden === null ? piece.text : hiddenCharacterCode(piece.hidden)))).toEqual(expected);
    // Nothing is lost: the pieces are the text.
    expect(pieces.map((piece) => piece.text).join('')).toBe(text);
  });
});
