import { describe, expect, it } from 'vitest';
import { chooseView, errorText, formatLogLine, formatLogLines } from '../src/state/format';
import type { CommandLog } from '../src/bridge/records';
import { BridgeError } from '../src/bridge/types';

describe('chooseView', () => {
  it.each([
    ['', 'main'],
    ['?view=logs', 'logs'],
    ['?view=batch', 'batch'],
    ['?view=main', 'main'],
    ['?view=LOGS', 'main'],
    ['?view=', 'main'],
    ['?other=logs', 'main'],
    ['?x=1&view=batch', 'batch'],
    ['?view=logs&view=batch', 'logs'],
  ])('%j draws the %s view', (search, view) => {
    expect(chooseView(search)).toBe(view);
  });
});

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['plain text', 'Pix2Text 校验失败: exit status 1', 'Pix2Text 校验失败: exit status 1'],
    ['bridge failure', new BridgeError('选择失败'), '选择失败'],
    ['JSON object with message', '{"code":3,"message":"下载失败"}', '下载失败'],
    ['JSON object with message, white space around', '  \n{"message":"超时"}  ', '超时'],
    ['JSON object with empty message', '{"message":""}', '{"message":""}'],
    ['JSON object without message', '{"error":"x"}', '{"error":"x"}'],
    ['JSON array', '[{"message":"x"}]', '[{"message":"x"}]'],
    ['brace but not JSON', '{ not json', '{ not json'],
    ['message inside an Error', new BridgeError('{"message":"内层"}'), '内层'],
    // JSON keeps only an Error's enumerable fields: its name must not pass for the text.
    ['bridge failure without text', new BridgeError(''), ''],
    ['object with message field', { message: '对象' }, '对象'],
    ['object without message: its JSON', { code: 7 }, '{"code":7}'],
    ['empty object: no text', {}, ''],
    ['Error without message: no text', new Error(''), ''],
    ['null', null, 'null'],
  ])('%s', (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe('log line format', () => {
  // The suite runs in Asia/Shanghai (UTC+8), see vite.config.ts.
  it.each<[string, Partial<CommandLog>, string]>([
    ['local offset', { time: '2025-03-04T09:05:07+08:00', scope: 'pip', line: 'Collecting pix2text' }, '[09:05:07] [pip] Collecting pix2text'],
    ['UTC converted to local', { time: '2025-03-04T17:30:00Z', scope: 'pip', line: 'x' }, '[01:30:00] [pip] x'],
    ['midnight is 00, not 24', { time: '2025-03-04T00:00:09+08:00', scope: 's', line: 'l' }, '[00:00:09] [s] l'],
    ['afternoon in 24-hour form', { time: '2025-03-04T15:04:05+08:00', scope: 's', line: 'l' }, '[15:04:05] [s] l'],
    ['no time', { time: '', scope: 'pip', line: 'x' }, '[--:--:--] [pip] x'],
    ['time not readable', { time: 'gestern', scope: 'pip', line: 'x' }, '[--:--:--] [pip] x'],
    ['no scope', { time: '2025-03-04T09:05:07+08:00', scope: '', line: 'x' }, '[09:05:07] [命令] x'],
    ['no line', { time: '2025-03-04T09:05:07+08:00', scope: 'pip' }, '[09:05:07] [pip] '],
    ['nothing at all', {}, '[--:--:--] [命令] '],
  ])('%s', (_name, entry, text) => {
    expect(formatLogLine(entry)).toBe(text);
  });

  it('joins entries with line feeds, oldest first', () => {
    expect(
      formatLogLines([
        { time: '', scope: 'a', line: '1' },
        { time: '', scope: 'b', line: '2' },
      ]),
    ).toBe('[--:--:--] [a] 1\n[--:--:--] [b] 2');
  });
});
