// The models as a first-run step through the real program: the runtime button's modal with its
// progress bar, every source failing with both ways on, a pack imported through the real dialog,
// and a service start that fetches first.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  call,
  fillFileDialog,
  launchWithPages,
  limited,
  recordEvents,
  recordedEvents,
  screenshot,
  waitFor,
  waitForEvents,
  wireCall,
} from './lib/app.mjs';
import { installFakePython, interpreterCalls, setModels } from './lib/fake_runtime.mjs';

const SOURCES = ['http://127.0.0.1:9/models-mirror', 'http://127.0.0.1:9/models-hub'];
const FILES = [
  'pix2text/1.1/mfd-1.5/model.onnx',
  'cnocr/2.3/densenet_lite_136-gru/model.onnx',
  'cnstd/1.2/ppocr/model.onnx',
];
const FAILED = 'Pix2Text 模型下载失败: 所有下载源均不可用';

// A picture of a moment that passes (a fetch under way): worth having, not worth failing for when a
// loaded machine cannot take it in time.
async function snapshot(page, name) {
  await screenshot(page, name).catch((e) => console.log(`# no screenshot ${name}: ${e.message.split('\n')[0]}`));
}

describe('the models as a first-run step', () => {
  let app;
  let main;
  let localAppData;
  const models = () => join(localAppData, 'VellumoClient', 'models');
  const scriptRuns = () => interpreterCalls(localAppData).filter((argv) => argv[0]?.endsWith('model_fetch.py')).length;
  const fail = { fail_sources: { [SOURCES[0]]: '404 Not Found', [SOURCES[1]]: 'timed out after 15 s' } };

  before(async () => {
    ({ app, pages: [main] } = await launchWithPages(['main'], { env: { VELLUMO_MODEL_SOURCES: SOURCES.join(' ') } }));
    localAppData = join(app.home, 'AppData', 'Local');
    installFakePython(localAppData);
  });
  after(async () => {
    await app?.close();
  });

  it('the runtime button fetches them with a progress bar in its modal', limited(120000, async () => {
    // Sizes a real set has, so the figures read as they would.
    const sized = FILES.map((path, i) => ({ path, size: (12 - 4 * i) << 20 }));
    setModels(localAppData, { steps: 8, step_seconds: 0.6, files: sized });
    await recordEvents(main);
    await main.getByRole('button', { name: '安装/修复运行环境' }).click();
    const bar = main.getByTestId('model-progress');
    await waitFor('the progress bar with figures', async () => /第 \d\/3 个文件 · .* MB\/s/.test(await bar.innerText()), { timeout: 60000 });
    assert.match(await bar.innerText(), /来源 127\.0\.0\.1:9/);
    await snapshot(main, 'model-fetch.png');
    await waitForEvents(main, 'the runtime ready', (ev) => ev.some((e) => e.name === 'task:update' && e.payload.status === 'ready' && e.payload.kind === '运行环境'), { timeout: 60000 });
    const progress = (await recordedEvents(main, 'model:progress'));
    assert.ok(progress.length > 0, 'progress events');
    assert.equal(progress.at(-1).payload.doneBytes, progress.at(-1).payload.totalBytes);
    for (const f of FILES) assert.ok(existsSync(join(models(), f)), f);
    setModels(localAppData, {});
  }));

  it('every source failing shows the sources and two ways on; 重试 then succeeds', limited(120000, async () => {
    rmSync(models(), { recursive: true, force: true });
    setModels(localAppData, fail);
    await main.getByRole('button', { name: /运行环境/ }).click();
    const box = main.locator('.model-failure');
    await waitFor('the failure with both buttons', async () => (await box.count()) > 0 && (await box.innerText()).includes(FAILED), { timeout: 60000 });
    const text = await box.innerText();
    assert.ok(text.includes(`${SOURCES[0]}: 404 Not Found`), text);
    assert.ok(text.includes(`${SOURCES[1]}: timed out after 15 s`), text);
    await box.getByRole('button', { name: '重试' }).waitFor();
    await box.getByRole('button', { name: '导入模型包' }).waitFor();
    await screenshot(main, 'model-sources-failed.png');

    setModels(localAppData, {});
    await recordEvents(main);
    await box.getByRole('button', { name: '重试' }).click();
    await waitForEvents(main, 'the retry to finish', (ev) => ev.some((e) => e.name === 'task:update' && e.payload.kind === '运行环境' && e.payload.status === 'ready'), { timeout: 60000 });
    await waitFor('the failure box to go', async () => (await main.locator('.model-failure').count()) === 0);
  }));

  it('导入模型包 unpacks a pack chosen in the real dialog', limited(120000, async () => {
    rmSync(models(), { recursive: true, force: true });
    setModels(localAppData, fail);
    await main.getByRole('button', { name: /运行环境/ }).click();
    const box = main.locator('.model-failure');
    await waitFor('the model failure', async () => (await box.count()) > 0, { timeout: 60000 });

    const pack = join(app.home, 'models pack.zip');
    execFileSync('python3', ['-c', `import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
for name, size in [('${FILES[0]}', 4096), ('${FILES[1]}', 2048), ('${FILES[2]}', 1024)]:
    z.writestr(name, b'p' * size)
z.close()`, pack]);
    await box.getByRole('button', { name: '导入模型包' }).click();
    await fillFileDialog(app, '选择模型包', pack, { timeout: 30000 });
    await waitFor('the pack unpacked', () => FILES.every((f) => existsSync(join(models(), f))), { timeout: 60000 });
    await waitFor('the failure box to go', async () => (await main.locator('.model-failure').count()) === 0, { timeout: 30000 });
  }));

  it('a service start without models fetches first, its figures in the notice', limited(120000, async () => {
    rmSync(models(), { recursive: true, force: true });
    setModels(localAppData, { steps: 6, step_seconds: 0.6 });
    await recordEvents(main);
    const before = scriptRuns();
    // Not from a page action: the figures go to the status notice, as for the hotkey.
    const started = wireCall(main, 'StartPix2Text', '[]');
    await waitFor('the figures in the notice', async () => /第 \d\/3 个文件/.test(await main.getByTestId('notice-progress').innerText().catch(() => '')), { timeout: 60000 });
    await snapshot(main, 'model-fetch-notice.png');
    const reply = await started;
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const serviceEvents = (ev) => ev.filter((e) => e.name === 'task:update' && e.payload.kind === '服务');
    await waitForEvents(main, 'the service events', (ev) => serviceEvents(ev).length >= 3);
    const service = serviceEvents(await recordedEvents(main)).map((e) => [e.payload.status, e.payload.message]);
    assert.deepEqual(service.slice(0, 3), [
      ['running', '正在下载 Pix2Text 模型（首次较慢，详见命令日志）...'],
      ['running', '正在启动 Pix2Text 服务...'],
      ['ready', 'Pix2Text 服务已启动'],
    ]);
    assert.equal(scriptRuns(), before + 1);
    await call(main, 'StopPix2Text');
  }));
});
