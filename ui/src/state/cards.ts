// What tool cards and the permission card show, from their records.

import type { PermissionAsk, ToolCard } from './types';

const LABELS: Record<string, string> = {
  run_command: 'Terminal',
  read_file: 'Read',
  write_file: 'Write',
  edit_file: 'Edit',
  list_dir: 'List',
  search_files: 'Search',
  web_search: 'Search the web',
  fetch_url: 'Fetch page',
  run_python: 'Python',
  mermaid_diagram: 'Diagram',
};

export function toolLabel(tool: string | undefined): string {
  if (tool === undefined) return '';
  return Object.hasOwn(LABELS, tool) ? LABELS[tool]! : tool;
}

export type CardIcon = 'terminal' | 'folder' | 'page';

export function toolIcon(tool: string | undefined): CardIcon {
  if (tool === 'run_command') return 'terminal';
  if (tool === 'list_dir') return 'folder';
  return 'page';
}

const OPENINGS = ['Run ', 'Read ', 'Write to ', 'Edit ', 'List ', 'Search for '];

function field(args: unknown, key: string): string | undefined {
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return undefined;
  if (!Object.hasOwn(args, key)) return undefined;
  const value = (args as Record<string, unknown>)[key];
  if (value === undefined || value === null) return undefined;
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** The text after a card's label. */
export function detailText(card: ToolCard): string {
  if (typeof card.description === 'string') {
    const opening = OPENINGS.find((word) => card.description!.startsWith(word));
    return opening ? card.description.slice(opening.length) : card.description;
  }
  for (const key of ['path', 'command', 'query']) {
    const value = field(card.args, key);
    if (value !== undefined) return value;
  }
  return '';
}

export function permissionSentence(tool: string, reason?: string): string {
  const sentence = actionSentence(tool);
  // Where the tool alone does not say why it asks (a read of a place where
  // keys are kept), the core's reason comes first.
  return reason ? `${reason} ${sentence}` : sentence;
}

function actionSentence(tool: string): string {
  if (tool === 'run_command') return 'Run this command on your computer:';
  if (tool === 'write_file') return 'Write this file:';
  if (tool === 'read_file') return 'Read this file:';
  if (tool === 'list_dir') return 'List this folder:';
  if (tool === 'search_files') return 'Search this folder:';
  return 'Edit this file:';
}

/**
 * The permission card's code box, or null when it is left out. The card spells
 * out the characters a reader could not see (visible-text.ts).
 */
export function permissionCode(ask: PermissionAsk): string | null {
  const command = field(ask.args, 'command');
  if (command) return command;
  const path = field(ask.args, 'path');
  return path ? path : null;
}

/**
 * A server activity's result as card text: text stays, nothing stays nothing,
 * anything else becomes indented JSON.
 */
export function activityResultText(result: unknown): string | undefined {
  if (result === undefined || result === null) return undefined;
  if (typeof result === 'string') return result;
  return JSON.stringify(result, null, 2);
}
