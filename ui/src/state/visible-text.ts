// Text for a reader who must not be misled by what they cannot see.

/** A stretch of shown text: as written, or one invisible character spelled out. */
export interface TextPiece {
  text: string;
  /** The code point of a character that would not show, or would mislead. */
  hidden: number | null;
}

// Control characters other than line break and tab, format characters
// (direction overrides, zero-width joiners, tags), separators other than the
// plain space (a no-break space looks like one but is part of a word to the
// shell), what Unicode draws as nothing, the blank Braille pattern and lone
// surrogates.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Cs}\p{Z}\p{Default_Ignorable_Code_Point}\u2800]/u;

/**
 * Text cut so that every character a reader could not see, or that could
 * reorder what they see, stands apart and can be shown as its code.
 */
export function visiblePieces(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let plain = '';
  for (const character of text) {
    if (character === '\n' || character === '\t' || character === ' ' || !HIDDEN.test(character)) {
      plain += character;
      continue;
    }
    if (plain) pieces.push({ text: plain, hidden: null });
    plain = '';
    pieces.push({ text: character, hidden: character.codePointAt(0)! });
  }
  if (plain) pieces.push({ text: plain, hidden: null });
  return pieces;
}

/** How a hidden character is spelled out: \u{202E}. */
export function hiddenCharacterCode(codePoint: number): string {
  return `\\u{${codePoint.toString(16).toUpperCase().padStart(4, '0')}}`;
}

/** Text with every hidden character written as its code, where only a string will do. */
export function showInvisible(text: string): string {
  return visiblePieces(text)
    .map((piece) => (piece.hidden === null ? piece.text : hiddenCharacterCode(piece.hidden)))
    .join('');
}
