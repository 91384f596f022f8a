import { useLayoutEffect, type MutableRef } from 'preact/hooks';

/**
 * Closes a menu on a press anywhere outside `inside` (the menu and the button
 * that opens it) and on Escape, which hands focus back to the button.
 * The listeners attach as the menu is drawn rather than after the next paint,
 * so an Escape pressed the moment the menu shows is not lost.
 */
export function useDismiss(
  open: boolean,
  close: () => void,
  inside: MutableRef<HTMLElement | null>[],
  returnFocus?: MutableRef<HTMLElement | null>,
): void {
  useLayoutEffect(() => {
    if (!open) return;
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (inside.some((ref) => ref.current && target && ref.current.contains(target))) return;
      close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      close();
      returnFocus?.current?.focus();
    };
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPress, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
}
