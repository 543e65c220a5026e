// What a recognition run looks like among the recorded events.

// Its own course: the recognition's task updates, the service's, and the result.
export function course(events) {
  return events
    .filter((e) => e.name === 'ocr:result' || (e.name === 'task:update' && ['公式识别', '服务'].includes(e.payload?.kind)))
    .map((e) => (e.name === 'ocr:result' ? 'ocr:result' : `${e.payload.kind} ${e.payload.status} ${e.payload.message}`));
}
