import { describe, expect, it } from 'vitest';
import { greeting, modelName } from './texts';
import { newMessageId, titleFromText } from './ids';
import { displayName, initials } from './people';

describe('titles of new conversations', () => {
  it.each([
    ['  Fix the   failing\n\ttest  ', 'Fix the failing test'],
    ['', 'New chat'],
    [' \n\t ', 'New chat'],
    ['a'.repeat(46), 'a'.repeat(46)],
    ['a'.repeat(47), 'a'.repeat(46) + '…'],
    // Characters, not UTF-16 units: an emoji at the cut stays whole.
    ['😀'.repeat(50), '😀'.repeat(46) + '…'],
  ])('%j → %j', (text, title) => {
    expect(titleFromText(text)).toBe(title);
  });
});

describe('local message ids', () => {
  it.each([
    [0, 0.5, '0-i'],
    [1_700_000_000_000, 0.123456789, `${(1_700_000_000_000).toString(36)}-4fzzzxj`],
    [36, 0, '10-'],
  ])('time %d and random %d give %s', (now, random, id) => {
    expect(newMessageId(now, random)).toBe(id);
  });

  it('takes at most seven digits of the fraction', () => {
    for (let i = 0; i < 50; i++) expect(newMessageId(Date.now())).toMatch(/^[0-9a-z]+-[0-9a-z]{0,7}$/);
  });
});

describe('greeting and model names', () => {
  it.each([
    [0, 'Good morning.'],
    [11, 'Good morning.'],
    [12, 'Good afternoon.'],
    [16, 'Good afternoon.'],
    [17, 'Good evening.'],
    [23, 'Good evening.'],
  ])('hour %d: %s', (hour, text) => expect(greeting(hour)).toBe(text));

  it('names known models and shows an unknown id as the first', () => {
    expect(modelName('veka-3')).toBe('Dovrin 4');
    expect(modelName('gpt-x')).toBe('Kavri 5');
    expect(modelName('')).toBe('Kavri 5');
  });
});

describe('display names and initials', () => {
  it.each([
    [{ name: '  Ada Lovelace ', email: 'ada@example.com' }, 'Ada Lovelace', 'AL'],
    [{ name: 'ada', email: 'x@example.com' }, 'ada', 'AD'],
    [{ name: 'Mary Ann Evans', email: '' }, 'Mary Ann Evans', 'MA'],
    [{ name: '   ', email: 'grace.hopper@example.com' }, 'grace.hopper', 'GR'],
    [{ email: '@example.com' }, 'Guest', 'GU'],
    [{}, 'Guest', 'GU'],
    [null, 'Guest', 'GU'],
    [{ name: 'Émile zola' }, 'Émile zola', 'ÉZ'],
  ])('%j → %s, %s', (user, name, letters) => {
    expect(displayName(user)).toBe(name);
    expect(initials(displayName(user))).toBe(letters);
  });
});
