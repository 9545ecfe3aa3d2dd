// Logos of tools, makers and models, and the model options of a key's model list.

import type { ChoiceOption } from './picker';
import { localeTag, pageLanguage } from './i18n';

const SVG_LOGOS = [
  'claude-code', 'google', 'meta', 'hunyuan', 'replicate', 'cherry-studio', 'lobechat', 'cc-switch', 'curl',
  'python', 'node', 'anthropic-sdk', 'custom',
];

const PNG_LOGOS = [
  'anthropic', 'claude', 'gemini', 'gemini_cli', 'antigravity', 'kiro', 'codebuddy-cn', 'codebuddy-intl', 'qwen',
  'openai', 'codex', 'copilot', 'deepseek', 'kimi', 'moonshot', 'mistral', 'groq', 'perplexity', 'cohere', 'xai',
  'zhipu', 'doubao', 'qianfan', 'minimax', 'together', 'fireworks', 'ollama', 'cloudflare', 'openrouter',
  'siliconflow', 'nvidia', 'cerebras', 'hyperbolic', 'iflow', 'azure', 'chutes', 'fal-ai', 'firecrawl',
  'huggingface', 'nebius', 'novita', 'reka', 'sambanova', 'muse', 'nous', 'venice', 'vercel-ai-gateway',
  'xiaomi-mimo', 'featherless', 'kilo-gateway', 'poolside', 'black-forest-labs', 'runwayml', 'recraft',
  'elevenlabs', 'deepgram', 'cartesia', 'fish-audio', 'assemblyai', 'playht', 'edge-tts', 'google-tts',
  'aws-polly', 'coqui', 'inworld', 'nanobanana', 'jina-ai', 'morph', 'longcat', 'cursor', 'claude-desktop',
  'cline', 'continue', 'opencode', 'droid', 'crush', 'zed', 'tolvara', 'aider', 'goose',
];

/** Logo id -> file name under /providers/. */
export const ProviderLogos: ReadonlyMap<string, string> = new Map([
  ...SVG_LOGOS.map((id) => [id, `${id}.svg`] as const),
  ...PNG_LOGOS.map((id) => [id, `${id}.png`] as const),
]);

export function logoPath(id: string | null | undefined): string | null {
  const file = typeof id === 'string' ? ProviderLogos.get(id) : undefined;
  return file ? `/providers/${file}` : null;
}

const EXACT_APPS = new Set(['cursor', 'claude-desktop', 'claude-code', 'cline', 'cherry-studio', 'lobechat', 'continue', 'cc-switch']);
const EXACT_TOOLS = new Set(['droid', 'crush', 'zed', 'curl', 'python', 'node', 'anthropic-sdk', 'custom', 'tolvara', 'aider', 'goose']);
const ANTHROPIC_SUFFIX = /^(.+)(?:_anthropic| \(anthropic\))$/;
const HOSTS = [
  'together', 'fireworks', 'cloudflare', 'openrouter', 'siliconflow', 'nvidia', 'cerebras', 'hyperbolic',
  'replicate', 'iflow', 'azure', 'chutes',
];
const SMALL_HOSTS = ['nebius', 'novita', 'reka', 'sambanova'];

type Rule = [test: (s: string) => boolean, id: string];

const has = (...words: string[]) => (s: string) => words.some((w) => s.includes(w));
const starts = (...words: string[]) => (s: string) => words.some((w) => s.startsWith(w));
const matches = (pattern: RegExp) => (s: string) => pattern.test(s);
const any = (...tests: ((s: string) => boolean)[]) => (s: string) => tests.some((t) => t(s));

// Tried in order after the exact names; the first that holds gives the logo.
const RULES: Rule[] = [
  [has('antigravity'), 'antigravity'],
  [has('gemini_cli', 'gemini-cli'), 'gemini_cli'],
  [has('google-tts', 'google_tts', 'chirp'), 'google-tts'],
  [has('nanobanana', 'nano-banana', 'nano_banana'), 'nanobanana'],
  [any(starts('gemini'), has('gemini-'), matches(/(^|\/)(imagen|veo|lyria|gemma|learnlm)/)), 'gemini'],
  [has('google'), 'google'],
  [any(starts('claude'), (s) => s === 'claude_code', has('claude-', 'claude_')), 'claude'],
  [has('anthropic'), 'anthropic'],
  // codebuddy is decided below (cn or intl)
  [has('kiro', 'amazon', 'builder-id'), 'kiro'],
  [
    any(has('qwen', 'qwq', 'tongyi', 'dashscope', 'alibaba', '/wan', 'cosyvoice', 'paraformer'), matches(/^wan(x|\d|_|-|$)/)),
    'qwen',
  ],
  [has('codex'), 'codex'],
  [
    any(
      starts('gpt-', 'gpt_', 'gpt4', 'gpt5', 'gpt6', 'o1', 'o3', 'o4', 'text-embedding'),
      matches(/(^|\/)(dall-e|sora|whisper|tts-1)/),
      has('omni-moderation', 'openai', 'chatgpt'),
    ),
    'openai',
  ],
  [has('copilot', 'github'), 'copilot'],
  [has('deepseek'), 'deepseek'],
  [has('kimi'), 'kimi'],
  [has('moonshot'), 'moonshot'],
  [has('mistral', 'codestral', 'mixtral', 'pixtral', 'magistral', 'devstral', 'ministral'), 'mistral'],
  [has('groq'), 'groq'],
  [matches(/^muse([-_ ]|$)/), 'muse'],
  [has('ollama'), 'ollama'],
  [has('nemotron'), 'nvidia'],
  [has('llama', 'meta'), 'meta'],
  [has('perplexity'), 'perplexity'],
  [any(has('cohere'), starts('command')), 'cohere'],
  [any(has('xai'), starts('grok')), 'xai'],
  [any(has('zhipu', 'glm', 'cogview', 'cogvideo'), (s) => s === 'zai', starts('zai_', 'z.ai')), 'zhipu'],
  [any(has('doubao', 'bytedance', 'byteplus', 'seedream', 'seedance'), starts('seed-')), 'doubao'],
  [has('hunyuan', 'tencent'), 'hunyuan'],
  [has('qianfan', 'ernie', 'baidu'), 'qianfan'],
  [any(has('minimax', 'hailuo'), starts('speech-01', 'speech-02', 'music-01', 'music-1.', 'music-2.')), 'minimax'],
  ...HOSTS.map((word): Rule => [has(word), word]),
  [any(has('fal-ai', 'fal.ai'), (s) => s === 'fal'), 'fal-ai'],
  [has('firecrawl'), 'firecrawl'],
  [any(has('huggingface', 'hugging-face'), (s) => s === 'hf'), 'huggingface'],
  ...SMALL_HOSTS.map((word): Rule => [has(word), word]),
  [matches(/^nous([-_ ]|research|$)/), 'nous'],
  [has('venice'), 'venice'],
  [has('vercel'), 'vercel-ai-gateway'],
  [any(has('xiaomi'), starts('mimo-')), 'xiaomi-mimo'],
  [has('featherless'), 'featherless'],
  [matches(/^kilo([-_ ]gateway|-auto|$)/), 'kilo-gateway'],
  [has('poolside'), 'poolside'],
  [any(has('black-forest-labs', 'black_forest_labs', '/flux'), matches(/^flux([-_ ./]|$)/)), 'black-forest-labs'],
  [any(has('runway'), matches(/^gen[-_ ]?[34]([-_ .]|$)/)), 'runwayml'],
  [has('recraft'), 'recraft'],
  [any(has('elevenlabs'), matches(/^eleven([-_ ]|$)/)), 'elevenlabs'],
  [any(has('deepgram'), matches(/^nova-[23]([-_ ]|$)/), starts('aura-')), 'deepgram'],
  [any(has('cartesia'), matches(/^sonic([-_ \d]|$)/)), 'cartesia'],
  [has('fish-audio', 'fish_audio', 'fish-speech', 'fishaudio'), 'fish-audio'],
  [has('assemblyai'), 'assemblyai'],
  [any(has('playht'), matches(/^play3([-_ ]|$)/)), 'playht'],
  [has('edge-tts', 'edge_tts'), 'edge-tts'],
  [any(has('aws-polly', 'aws_polly'), starts('polly')), 'aws-polly'],
  [has('coqui', 'xtts'), 'coqui'],
  [has('inworld'), 'inworld'],
  [has('jina'), 'jina-ai'],
  [matches(/^morph([-_ /]|$)/), 'morph'],
  [has('longcat'), 'longcat'],
];

// codebuddy sits between "anthropic" and "kiro" in the order of the rules.
const CODEBUDDY_AT = RULES.findIndex(([, id]) => id === 'kiro');

function codebuddy(s: string): string | null {
  if (!s.includes('codebuddy') && !s.includes('copilot.tencent')) return null;
  return /(?<![a-z])cn(?![a-z])/.test(s) || s.includes('tencent') ? 'codebuddy-cn' : 'codebuddy-intl';
}

/** The logo id of a tool, maker or model id or name; null when none fits. */
export function logoIdFor(value: unknown): string | null {
  if (typeof value !== 'string' || value === '') return null;
  const s = value.trim().toLowerCase();
  if (EXACT_APPS.has(s)) return s;
  if (/^opencode([-_ ]|$)/.test(s)) return 'opencode';
  const suffixed = ANTHROPIC_SUFFIX.exec(s);
  if (suffixed) return logoIdFor(suffixed[1]);
  if (EXACT_TOOLS.has(s)) return s;
  for (let i = 0; i < RULES.length; i += 1) {
    if (i === CODEBUDDY_AT) {
      const found = codebuddy(s);
      if (found) return found;
    }
    const [test, id] = RULES[i];
    if (test(s)) return id;
  }
  return null;
}

export interface ModelMaker {
  family: string;
  maker: string;
}

export const ModelMakers: Readonly<Record<string, ModelMaker>> = {
  claude: { family: 'Claude', maker: 'Anthropic' },
  anthropic: { family: 'Claude', maker: 'Anthropic' },
  openai: { family: 'GPT', maker: 'OpenAI' },
  codex: { family: 'GPT', maker: 'OpenAI' },
  gemini: { family: 'Gemini', maker: 'Google' },
  google: { family: 'Gemini', maker: 'Google' },
  qwen: { family: 'Qwen', maker: 'Alibaba' },
  deepseek: { family: 'DeepSeek', maker: 'DeepSeek' },
  kimi: { family: 'Kimi', maker: 'Moonshot' },
  moonshot: { family: 'Kimi', maker: 'Moonshot' },
  mistral: { family: 'Mistral', maker: 'Mistral' },
  meta: { family: 'Llama', maker: 'Meta' },
  xai: { family: 'Grok', maker: 'xAI' },
  zhipu: { family: 'GLM', maker: 'Zhipu Z.ai' },
  minimax: { family: 'MiniMax', maker: 'MiniMax' },
  doubao: { family: 'Doubao', maker: 'ByteDance' },
  hunyuan: { family: 'Hunyuan', maker: 'Tencent' },
  qianfan: { family: 'ERNIE', maker: 'Baidu' },
  cohere: { family: 'Command', maker: 'Cohere' },
  perplexity: { family: 'Sonar', maker: 'Perplexity' },
  nvidia: { family: 'Nemotron', maker: 'NVIDIA' },
  'xiaomi-mimo': { family: 'MiMo', maker: 'Xiaomi' },
  reka: { family: 'Reka', maker: 'Reka' },
};

/** The family and maker of a model, from its id, else its name. */
export function makerOf(id: unknown, name?: unknown): ModelMaker | null {
  for (const value of [id, name]) {
    const logo = logoIdFor(value);
    if (logo !== null && Object.prototype.hasOwnProperty.call(ModelMakers, logo)) {
      return ModelMakers[logo];
    }
  }
  return null;
}

/** A context size in tokens, short: 128K, 1M, 32.7K (cut to one decimal, never rounded up). */
export function formatContext(tokens: unknown, language: string = pageLanguage()): string {
  if (typeof tokens !== 'number' || !Number.isFinite(tokens)) return '';
  const [divisor, suffix] = tokens >= 1_000_000 ? [1_000_000, 'M'] : tokens >= 1_000 ? [1_000, 'K'] : [1, ''];
  const tenths = Math.trunc((tokens * 10) / divisor) / 10;
  return new Intl.NumberFormat(localeTag(language), { maximumFractionDigits: 1 }).format(tenths) + suffix;
}

/** One model of a key's model list, as the options read it. */
export interface ListedModel {
  id: string;
  name?: string | null;
  context_length?: number | null;
}

/** The options of a key's models: known families first, grouped, then the others under "Other". */
export function modelOptions(models: readonly ListedModel[], otherText: string, language: string = pageLanguage()): ChoiceOption[] {
  const families: string[] = [];
  const known = new Map<string, ChoiceOption[]>();
  const others: ChoiceOption[] = [];
  for (const model of models) {
    if (!model || typeof model.id !== 'string' || model.id === '') continue;
    const name = typeof model.name === 'string' && model.name !== '' ? model.name : null;
    const maker = makerOf(model.id, name);
    const context = model.context_length;
    const option: ChoiceOption = {
      value: model.id,
      label: name ?? model.id,
      logo: model.id,
      group: maker ? maker.family : otherText,
    };
    if (name !== null) option.sublabel = model.id;
    if (typeof context === 'number' && context !== 0) option.detail = formatContext(context, language);
    if (maker) {
      option.keywords = maker.maker;
      if (!known.has(maker.family)) {
        families.push(maker.family);
        known.set(maker.family, []);
      }
      known.get(maker.family)?.push(option);
    } else {
      others.push(option);
    }
  }
  return [...families.flatMap((f) => known.get(f) ?? []), ...others];
}
