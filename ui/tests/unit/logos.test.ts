import { describe, expect, it } from 'vitest';
// @ts-expect-error plain node module without types
import { PROVIDER_FILES } from '../../scripts/gen-assets.mjs';
import { ClientApps } from '../../src/lib/clients';
import { ProviderLogos, formatContext, logoIdFor, logoPath, makerOf, modelOptions } from '../../src/lib/logos';

describe('logoIdFor', () => {
  it.each([
    ['llama-3.1-nemotron-70b', 'nvidia'],
    ['ollama/llama3', 'ollama'],
    ['gpt-5-codex', 'codex'],
    ['o3-mini', 'openai'],
    ['deepseek-r1', 'deepseek'],
    ['glm-4.6', 'zhipu'],
    ['Claude Sonnet', 'claude'],
    ['codebuddy cn', 'codebuddy-cn'],
    ['codebuddy', 'codebuddy-intl'],
    ['codebuddy-cnx', 'codebuddy-intl'],
    ['copilot.tencent', 'codebuddy-cn'],
    ['claude-code_anthropic', 'claude-code'],
    ['gemini-2.5-pro (Anthropic)', 'gemini'],
    ['  Cursor  ', 'cursor'],
    ['opencode', 'opencode'],
    ['opencode-dev', 'opencode'],
    ['opencoder', null],
    ['gemini-cli', 'gemini_cli'],
    ['models/gemini-2.0-flash', 'gemini'],
    ['google/gemma-3', 'gemini'],
    ['chirp-3', 'google-tts'],
    ['nano-banana-pro', 'nanobanana'],
    ['vertex-google', 'google'],
    ['claude_code', 'claude'],
    ['anthropic/claude-3', 'claude'],
    ['my-anthropic-proxy', 'anthropic'],
    ['amazon-q', 'kiro'],
    ['qwen3-coder', 'qwen'],
    ['wan2.1', 'qwen'],
    ['wanderer', null],
    ['openai/whisper-1', 'openai'],
    ['text-embedding-3-small', 'openai'],
    ['github-models', 'copilot'],
    ['codestral-latest', 'mistral'],
    ['muse-spark', 'muse'],
    ['museum', null],
    ['llama-4-scout', 'meta'],
    ['command-r-plus', 'cohere'],
    ['grok-4', 'xai'],
    ['z.ai-glm', 'zhipu'],
    ['zai', 'zhipu'],
    ['seed-1.6', 'doubao'],
    ['hunyuan-t1', 'hunyuan'],
    ['ernie-4.5', 'qianfan'],
    ['music-1.5', 'minimax'],
    ['together-ai/mixtral', 'mistral'],
    ['together-ai', 'together'],
    ['together/llama', 'meta'],
    ['nvidia/abc', 'nvidia'],
    ['fal', 'fal-ai'],
    ['hf', 'huggingface'],
    ['reka-flash', 'reka'],
    ['nousresearch/hermes', 'nous'],
    ['vercel', 'vercel-ai-gateway'],
    ['mimo-7b', 'xiaomi-mimo'],
    ['kilo', 'kilo-gateway'],
    ['kilo-auto', 'kilo-gateway'],
    ['kilo-code', null],
    ['flux.1-dev', 'black-forest-labs'],
    ['gen-4', 'runwayml'],
    ['gen4_turbo', 'runwayml'],
    ['eleven_multilingual', 'elevenlabs'],
    ['nova-3', 'deepgram'],
    ['sonic2', 'cartesia'],
    ['play3.0', null],
    ['play3-mini', 'playht'],
    ['polly-neural', 'aws-polly'],
    ['xtts-v2', 'coqui'],
    ['jina-embeddings', 'jina-ai'],
    ['morph/v3', 'morph'],
    ['longcat-flash', 'longcat'],
    ['tolvara', 'tolvara'],
    ['something else', null],
    ['', null],
    ['   ', null],
    [42, null],
    [null, null],
  ])('%j → %j', (value, id) => {
    expect(logoIdFor(value)).toBe(id);
  });
});

describe('logo files', () => {
  it('has a file for every id it serves, and serves every file', () => {
    expect([...ProviderLogos.values()].filter((f) => f.endsWith('.svg'))).toHaveLength(13);
    const missing = [...ProviderLogos.values()].filter((f) => !PROVIDER_FILES.includes(f));
    expect(missing).toEqual([]);
    expect((PROVIDER_FILES as string[]).filter((f) => ![...ProviderLogos.values()].includes(f))).toEqual([]);
  });

  it('draws a logo for every client tool, so none falls back to the empty square', () => {
    const bare = ClientApps.filter((app) => {
      const path = logoPath(logoIdFor(app.id));
      return path === null || !PROVIDER_FILES.includes(path.replace('/providers/', ''));
    });
    expect(bare.map((app) => app.id)).toEqual([]);
  });

  it('gives the path of a known id and none for another', () => {
    expect(logoPath('claude-code')).toBe('/providers/claude-code.svg');
    expect(logoPath('openai')).toBe('/providers/openai.png');
    expect(logoPath('nope')).toBeNull();
    expect(logoPath(null)).toBeNull();
  });
});

describe('model options', () => {
  it('finds the maker from the id, else from the name', () => {
    expect(makerOf('qwen3-coder')).toEqual({ family: 'Qwen', maker: 'Alibaba' });
    expect(makerOf('m-123', 'Claude Opus')).toEqual({ family: 'Claude', maker: 'Anthropic' });
    expect(makerOf('ollama/x', 'mystery')).toBeNull();
  });

  it('groups known families first in order of appearance, the rest under Other', () => {
    const options = modelOptions(
      [
        { id: 'mystery-1' },
        { id: 'gpt-5', name: 'GPT-5', context_length: 400000 },
        { id: 'claude-sonnet-4', name: 'Claude Sonnet 4', context_length: 200000 },
        { id: 'qwen3-coder', context_length: 0 },
        { id: 'gpt-5-mini', context_length: 32768 },
        { id: 'mystery-2', name: '' },
        { id: '' } as never,
      ],
      'Other',
      'en',
    );
    expect(options.map((o) => [o.value, o.group])).toEqual([
      ['gpt-5', 'GPT'],
      ['gpt-5-mini', 'GPT'],
      ['claude-sonnet-4', 'Claude'],
      ['qwen3-coder', 'Qwen'],
      ['mystery-1', 'Other'],
      ['mystery-2', 'Other'],
    ]);
    expect(options[0]).toEqual({ value: 'gpt-5', label: 'GPT-5', sublabel: 'gpt-5', logo: 'gpt-5', group: 'GPT', detail: '400K', keywords: 'OpenAI' });
    expect(options[1]).toEqual({ value: 'gpt-5-mini', label: 'gpt-5-mini', logo: 'gpt-5-mini', group: 'GPT', detail: '32.7K', keywords: 'OpenAI' });
    expect(options[3].detail).toBeUndefined();
    expect(options[4]).toEqual({ value: 'mystery-1', label: 'mystery-1', logo: 'mystery-1', group: 'Other' });
  });

  it.each([
    [128000, 'en', '128K'],
    [1048576, 'en', '1M'],
    [32768, 'en', '32.7K'],
    [32768, 'vi', '32,7K'],
    [999, 'en', '999'],
    [2300, 'en', '2.3K'],
    [1999999, 'en', '1.9M'],
    [1000, 'en', '1K'],
  ])('formatContext(%i, %s) is %s', (tokens, language, text) => {
    expect(formatContext(tokens, language)).toBe(text);
  });
});
