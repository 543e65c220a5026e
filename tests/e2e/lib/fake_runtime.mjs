// The private Python of a run, replaced by the fake interpreter with everything Pix2Text needs
// installed; its service runs the HTTP server in a child process, like the real package.

import { chmodSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const fakes = new URL('../../fakes/', import.meta.url).pathname;

// Returns the file in which the fake service writes one "<role> <pid>" line per process.
export function installFakePython(localAppData) {
  const bin = join(localAppData, 'Programs', 'Python', 'Python312', 'bin');
  mkdirSync(bin, { recursive: true });
  const pidFile = join(localAppData, 'service-pids');
  writeFileSync(
    join(bin, 'fake_state.json'),
    JSON.stringify({
      modules: ['PIL', 'pix2text', 'anyio', 'fastapi', 'starlette', 'uvicorn', 'multipart'],
      packages: {
        pix2text: '1.1.4', pillow: '10.0.0', anyio: '4.0.0', fastapi: '0.110.0',
        starlette: '0.36.0', uvicorn: '0.29.0', 'python-multipart': '0.0.9',
      },
      pix2text: { serve: { child: true, pid_file: pidFile } },
    }),
  );
  const python = join(bin, 'python3');
  writeFileSync(python, `#!/bin/sh\nVELLUMO_FAKE_PYTHON_HOME="$(dirname "$0")" exec python3 -S ${fakes}fake_python.py "$@"\n`);
  chmodSync(python, 0o755);
  return pidFile;
}

export function servicePids(pidFile) {
  return readFileSync(pidFile, 'utf8').trim().split('\n').map((l) => Number(l.split(' ')[1]));
}

function statePath(localAppData) {
  return join(localAppData, 'Programs', 'Python', 'Python312', 'bin', 'fake_state.json');
}

// Changes what the fake Pix2Text does from its next request or run on: `patch` is merged into the
// "pix2text" part of the state (serve, answer, record, predict). Written whole and renamed, so a
// fake reading at the same moment never sees half a file.
export function setPix2Text(localAppData, patch) {
  const path = statePath(localAppData);
  const state = JSON.parse(readFileSync(path, 'utf8'));
  state.pix2text = { ...state.pix2text, ...patch };
  writeFileSync(`${path}.tmp`, JSON.stringify(state));
  renameSync(`${path}.tmp`, path);
}

// The argument lists the fake interpreter was started with, oldest first.
export function interpreterCalls(localAppData) {
  let text = '';
  try {
    text = readFileSync(join(localAppData, 'Programs', 'Python', 'Python312', 'bin', 'fake_calls.jsonl'), 'utf8');
  } catch {
    return [];
  }
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(l).argv);
}

// The lines of a JSON-lines file the fakes append to; none yet is an empty list.
export function jsonLines(path) {
  let text = '';
  try {
    text = readFileSync(path, 'utf8');
  } catch {
    return [];
  }
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Changes what the fake model fetch does from its next run on: `models` replaces the "models" part
// of the state (see tests/fakes/fake_model_fetch.py).
export function setModels(localAppData, models) {
  const path = statePath(localAppData);
  const state = JSON.parse(readFileSync(path, 'utf8'));
  state.models = models;
  writeFileSync(`${path}.tmp`, JSON.stringify(state));
  renameSync(`${path}.tmp`, path);
}
