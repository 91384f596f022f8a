import { hiddenCharacterCode, visiblePieces } from '../state/visible-text';

/** Text with every character a reader could not see spelled out. */
export function Visible({ text }: { text: string }) {
  const pieces = visiblePieces(text);
  if (pieces.length === 1 && pieces[0]!.hidden === null) return <>{text}</>;
  return (
    <>
      {pieces.map((piece, index) =>
        piece.hidden === null ? (
          piece.text
        ) : (
          <span key={index} class="perm-hidden" title={`Invisible character U+${piece.hidden.toString(16).toUpperCase().padStart(4, '0')}`}>
            {hiddenCharacterCode(piece.hidden)}
          </span>
        ),
      )}
    </>
  );
}
