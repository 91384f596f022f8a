import { createContext } from 'preact';
import { useContext, useEffect, useReducer } from 'preact/hooks';
import type { Controller } from '../state/controller';
import type { UiState } from '../state/types';

export const ControllerContext = createContext<Controller | null>(null);

export function useController(): Controller {
  const controller = useContext(ControllerContext);
  if (!controller) throw new Error('no interface controller');
  return controller;
}

/** The latest interface state; re-renders at most once per animation frame. */
export function useUiState(): UiState {
  const controller = useController();
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  useEffect(() => controller.store.subscribe(() => rerender(undefined)), [controller]);
  return controller.store.get();
}
