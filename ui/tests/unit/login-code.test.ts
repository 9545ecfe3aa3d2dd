import { describe, expect, it } from 'vitest';
import { codeComplete, typedCode } from '../../src/shell/LoginScreen';

describe('the sign-in code box', () => {
  it.each([
    ['abcd-efgh', 'ABCD-EFGH', true],
    ['abcdefghij', 'ABCDEFGHI', false],
    ['abcdefgh', 'ABCDEFGH', true],
    ['ab_cd efg', 'AB_CD EFG', false],
    ['a1b2 c3d4', 'A1B2 C3D4', true],
    ['ßabc', 'SSABC', false],
    ['', '', false],
  ])('%j is kept as %j; can be sent: %s', (typed, kept, complete) => {
    expect(typedCode(typed)).toBe(kept);
    expect(codeComplete(typedCode(typed))).toBe(complete);
  });

  it('counts only ASCII letters and digits', () => {
    expect(codeComplete('ÁBCD-EFGH')).toBe(false);
    expect(codeComplete('ABCD-EFGHÉ')).toBe(true);
  });
});
