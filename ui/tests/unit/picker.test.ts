import { describe, expect, it } from 'vitest';
import {
  allPicked,
  filterOptions,
  fold,
  groupOptions,
  highlightPieces,
  highlightRanges,
  moveActive,
  pickShown,
  queryWords,
  shownRows,
  startRow,
  togglePick,
  type ChoiceOption,
} from '../../src/lib/picker';

const opt = (value: string, extra: Partial<ChoiceOption> = {}): ChoiceOption => ({ value, label: value, ...extra });

describe('folding and search', () => {
  it.each([
    ['Tiếng Việt', 'tieng viet'],
    ['Đường', 'duong'],
    ['ĐÀ NẴNG', 'da nang'],
    ['GPT-4o Mini', 'gpt-4o mini'],
  ])('fold(%j) is %j', (text, folded) => {
    expect(fold(text)).toBe(folded);
  });

  it('splits a query into folded words and drops empty ones', () => {
    expect(queryWords('  Tiếng   VIỆT \t')).toEqual(['tieng', 'viet']);
    expect(queryWords('   ')).toEqual([]);
  });

  const options = [
    opt('vi', { label: 'Tiếng Việt' }),
    opt('road', { label: 'Đường' }),
    opt('a', { label: 'GPT-5 mini', group: 'GPT' }),
    opt('b', { label: 'GPT-5', sublabel: 'gpt-5' }),
    opt('c', { label: 'Mini model', keywords: 'OpenAI gpt' }),
    opt('d', { label: 'Claude', detail: '200K' }),
  ];

  it.each([
    ['', ['vi', 'road', 'a', 'b', 'c', 'd']],
    ['tieng viet', ['vi']],
    ['duong', ['road']],
    ['gpt mini', ['a', 'c']],
    ['mini gpt', ['a', 'c']],
    ['200k', ['d']],
    ['gpt claude', []],
  ])('the query %j shows %j', (query, values) => {
    expect(filterOptions(options, query).map((o) => o.value)).toEqual(values);
  });
});

describe('highlight', () => {
  it('marks the accented letters themselves', () => {
    expect(highlightPieces('Tiếng Việt', queryWords('tieng viet'))).toEqual([
      { text: 'Tiếng', marked: true },
      { text: ' ', marked: false },
      { text: 'Việt', marked: true },
    ]);
    expect(highlightPieces('Đường số 1', ['duong'])).toEqual([
      { text: 'Đường', marked: true },
      { text: ' số 1', marked: false },
    ]);
  });

  it('finds overlapping and repeated matches and merges touching ranges', () => {
    expect(highlightRanges('aaaa', ['aa'])).toEqual([[0, 4]]);
    expect(highlightRanges('abcabc', ['bc', 'ab'])).toEqual([[0, 6]]);
    expect(highlightRanges('gpt mini gpt', ['gpt'])).toEqual([
      [0, 3],
      [9, 12],
    ]);
    expect(highlightRanges('abc', [])).toEqual([]);
  });
});

describe('groups and rows', () => {
  it('keeps groups in the order of their first option, ungrouped options as one group without heading', () => {
    const options = [opt('1', { group: 'B' }), opt('2'), opt('3', { group: 'A' }), opt('4', { group: 'B' }), opt('5')];
    expect(groupOptions(options).map((g) => [g.group, g.options.map((o) => o.value)])).toEqual([
      ['B', ['1', '4']],
      [null, ['2', '5']],
      ['A', ['3']],
    ]);
    expect(shownRows(options, '').map((o) => o.value)).toEqual(['1', '4', '2', '5', '3']);
  });

  it.each([
    [0, 5, 'PageDown', 4],
    [0, 5, 'ArrowUp', 0],
    [4, 5, 'ArrowDown', 4],
    [2, 20, 'PageDown', 10],
    [10, 20, 'PageUp', 2],
    [3, 20, 'PageUp', 0],
    [3, 20, 'ArrowDown', 4],
    [3, 20, 'Enter', null],
    [0, 0, 'ArrowDown', 0],
  ])('from row %i of %i, %s makes row %j active', (from, count, key, to) => {
    expect(moveActive(from, count, key)).toBe(to);
  });
});

describe('multiple choice', () => {
  const values = Array.from({ length: 120 }, (_, i) => `m${i}`);

  it('"Pick all shown" with a maximum of 100 picks the first 100 shown, in order', () => {
    const picked = pickShown([], values, 100);
    expect(picked).toEqual(values.slice(0, 100));
    expect(allPicked(picked, values)).toBe(false);
  });

  it('appends the shown values after the earlier picks, then cuts to the maximum', () => {
    expect(pickShown(['x', 'm1'], ['m0', 'm1', 'm2'], 3)).toEqual(['x', 'm1', 'm0']);
    expect(pickShown(['x'], ['m0', 'm1'])).toEqual(['x', 'm0', 'm1']);
  });

  it('"Clear all shown" removes only the shown values once all of them are picked', () => {
    expect(allPicked(['x', 'm0', 'm1'], ['m0', 'm1'])).toBe(true);
    expect(pickShown(['x', 'm0', 'm1'], ['m0', 'm1'], 5)).toEqual(['x']);
    expect(allPicked(['x'], [])).toBe(false);
  });

  it('adds at the end or removes, and adds nothing once the maximum is reached', () => {
    expect(togglePick(['a'], 'b')).toEqual(['a', 'b']);
    expect(togglePick(['a', 'b'], 'a')).toEqual(['b']);
    expect(togglePick(['a', 'b'], 'c', 2)).toEqual(['a', 'b']);
    expect(togglePick(['a', 'b'], 'b', 2)).toEqual(['a']);
  });
});

describe('the row active at opening', () => {
  const rows = ['a', 'b', 'c', 'd'].map((v) => opt(v));
  it.each([
    [['c'], 2],
    [['c', 'a'], 2],
    [['d', 'b', 'a'], 3],
    [['gone', 'b', 'a'], 1],
    [['gone'], 0],
    [[], 0],
  ])('with the picks %j it is row %i', (picked, row) => {
    expect(startRow(rows, picked)).toBe(row);
  });

  it('is the first row of an empty list', () => {
    expect(startRow([], ['a'])).toBe(0);
  });
});
