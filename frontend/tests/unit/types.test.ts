import { describe, expect, it } from 'vitest';
import { emptyDiscovery, itemCount, parseTemplateEnv } from '../../src/lib/types';

describe('parseTemplateEnv', () => {
  it.each([
    ['nothing', null, undefined],
    ['an empty text', '', undefined],
    ['text that is not JSON', 'API_KEY=1', undefined],
    ['JSON null', 'null', undefined],
    ['a JSON array', '["A"]', undefined],
    ['a JSON number', '3', undefined],
    ['an object, keeping only text values in order', '{"B":"2","N":3,"A":"1","O":{},"Z":null}', { B: '2', A: '1' }],
    ['an empty object', '{}', {}],
  ])('%s', (_name, text, expected) => {
    const env = parseTemplateEnv(text);
    expect(env).toEqual(expected);
    if (env) expect(Object.keys(env)).toEqual(Object.keys(expected ?? {}));
  });
});

describe('item count', () => {
  it('sums the four lists and ignores capabilities', () => {
    const d = { ...emptyDiscovery(), capabilities: { tools: {} } };
    expect(itemCount(d)).toBe(0);
    expect(itemCount(null)).toBe(0);
    d.tools.push({ name: 't' });
    d.prompts.push({ name: 'p' });
    d.resources.push({ name: 'r', uri: 'file:///r' });
    d.resourceTemplates.push({ name: 'rt', uriTemplate: 'file:///{x}' });
    expect(itemCount(d)).toBe(4);
  });

  it('each empty discovery is a new value', () => {
    const a = emptyDiscovery();
    a.tools.push({ name: 't' });
    expect(emptyDiscovery().tools).toEqual([]);
  });
});
