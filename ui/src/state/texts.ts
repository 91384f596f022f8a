// The fixed texts of the conversation view and composer.

import type { PageId } from './types';

export const PAGE_TEXTS: Record<PageId, { label: string; subtitle: string; placeholder: string }> = {
  chat: { label: 'Chat', subtitle: 'What shall we work on?', placeholder: 'How can Kestrova help?' },
  work: {
    label: 'Work',
    subtitle: 'What are we getting done?',
    placeholder: 'Describe the task — Kestrova will do it.',
  },
  code: {
    label: 'Code',
    subtitle: 'What are we building?',
    placeholder: 'Ask about the code, or describe a change.',
  },
};

export function greeting(hour: number): string {
  if (hour < 12) return 'Good morning.';
  if (hour < 17) return 'Good afternoon.';
  return 'Good evening.';
}

export interface Model {
  id: string;
  name: string;
  description: string;
}

export const MODELS: readonly Model[] = [
  { id: 'kavri-5', name: 'Kavri 5', description: 'Flagship — top reasoning and range' },
  { id: 'veka-3', name: 'Dovrin 4', description: 'Advanced reasoning and analysis' },
  { id: 'quissa-3', name: 'Quissa 4', description: 'Fast and concise responses' },
  { id: 'yelmar-3', name: 'Yelmar 4', description: 'Creative and detailed generation' },
];

/** The name shown for a model id; an unknown id shows as the first model. */
export function modelName(id: string): string {
  return (MODELS.find((model) => model.id === id) ?? MODELS[0]!).name;
}
