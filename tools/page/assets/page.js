// The page of `redeye edit`. The server holds the session (marks, darken,
// undo history) and runs the same edit as `redeye fix`; this script only
// shows its state and sends the user's changes. Marks are pixels of the
// picture as a viewer shows it.
'use strict';

(() => {
  const byRole = (role) => document.querySelector(`[data-role="${role}"]`);
  const view = byRole('view');
  const stage = byRole('stage');
  const photo = byRole('photo');
  const tileLayer = byRole('tiles');
  const detailLayer = byRole('detail');
  const markLayer = byRole('marks');
  const suggestionLayer = byRole('suggestions');
  const darken = byRole('darken');
  const exact = byRole('exact');
  const params = byRole('params');
  const message = byRole('message');

  let state = null;          // the server's last answer
  let marks = [];            // the marks as this page believes them (ahead of `state` while a change is sent)
  let selected = -1;
  let wantExact = null;      // the checkbox as the user set it, until the server answers
  let suggestions = [];
  let comparing = false;     // the button
  let holdingCompare = false; // the key
  const zoom = { scale: 1, x: 0, y: 0, fitted: true };

  // The token now rides in the cookie; keep it out of the address bar and history.
  if (location.search) history.replaceState(null, '', location.pathname);

  // --- talking to the server -------------------------------------------------

  async function call(path, body) {
    const init = body === undefined
      ? { cache: 'no-store' }
      : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    const response = await fetch(path, init);
    let data = null;
    try { data = await response.json(); } catch (error) { data = null; }
    if (!response.ok) {
      const error = new Error((data && (data.error || data.message)) || `the server answered ${response.status}`);
      error.data = data;
      throw error;
    }
    return data;
  }

  // Changes go one at a time, in order; the state shown is the answer to the last one.
  const queue = [];
  let sending = false;
  function send(path, body) {
    queue.push({ path, body });
    if (!sending) pump();
  }
  async function pump() {
    sending = true;
    while (queue.length) {
      const { path, body } = queue.shift();
      try {
        const answer = await call(path, body);
        if (answer && answer.version !== undefined) takeState(answer, queue.length === 0);
      } catch (error) {
        say(error.message, true);
        if (queue.length === 0 && state) takeState(state, true);
      }
    }
    sending = false;
  }

  function takeState(next, adoptMarks) {
    state = next;
    if (adoptMarks) {
      marks = state.marks.map((mark) => mark.slice());
      wantExact = null;
    }
    if (selected >= marks.length) selected = -1;
    render();
  }

  function edit(nextMarks) {
    marks = nextMarks;
    render();
    send('/api/edit', { marks: marks.map((mark) => mark.slice()), darken: Number(darken.value), exact: exact.checked });
  }

  // --- drawing -------------------------------------------------------------

  const percent = (value, size) => `${(100 * value) / size}%`;

  function sameMark(a, b) { return a && b && a[0] === b[0] && a[1] === b[1]; }

  // The outcome for mark i when the server has answered for it, else null.
  function outcomeOf(i) {
    if (!state || marks.length !== state.marks.length) return null;
    for (let k = 0; k <= i; ++k) if (!sameMark(marks[k], state.marks[k])) return null;
    return state.eyes[i] || null;
  }

  function render() {
    if (!state) return;
    const width = state.width;
    const height = state.height;
    stage.style.width = `${width * zoom.scale}px`;
    stage.style.height = `${height * zoom.scale}px`;
    stage.style.transform = `translate(${zoom.x}px, ${zoom.y}px)`;
    stage.classList.toggle('original', comparing || holdingCompare);
    scheduleDetail();
    byRole('compare').setAttribute('aria-pressed', String(comparing || holdingCompare));

    // Corrected tiles over the photo, those of the last answer (redrawn only when it changes).
    if (tileLayer.dataset.version !== String(state.version)) {
      tileLayer.dataset.version = String(state.version);
      tileLayer.replaceChildren(...state.tiles.map((tile) => {
        const image = document.createElement('img');
        image.src = tile.src;
        image.alt = '';
        image.draggable = false;
        image.style.left = percent(tile.x, width);
        image.style.top = percent(tile.y, height);
        image.style.width = percent(tile.w, width);
        image.style.height = percent(tile.h, height);
        return image;
      }));
    }

    const circles = [];
    const items = [];
    marks.forEach((mark, i) => {
      const eye = outcomeOf(i);
      const status = eye ? eye.status : 'pending';
      const column = eye ? eye.centreColumn : mark[0];
      const row = eye ? eye.centreRow : mark[1];
      const radius = eye && eye.radius > 0 ? eye.radius : 6;
      const circle = document.createElement('div');
      circle.className = 'eye' + (i === selected ? ' selected' : '');
      circle.dataset.role = 'eye';
      circle.dataset.index = String(i);
      circle.dataset.status = status;
      circle.dataset.x = String(eye ? eye.column : Math.floor(mark[0]));
      circle.dataset.y = String(eye ? eye.row : Math.floor(mark[1]));
      const size = Math.max(18, 2 * (radius + 2) * zoom.scale);
      circle.style.left = percent(column, width);
      circle.style.top = percent(row, height);
      circle.style.width = circle.style.height = `${size}px`;
      circle.title = `Eye ${i + 1}: ${status}`;
      const remove = document.createElement('button');
      remove.className = 'remove';
      remove.dataset.role = 'remove';
      remove.title = 'Remove this mark';
      remove.textContent = '×';
      const number = document.createElement('span');
      number.className = 'number';
      number.textContent = String(i + 1);
      circle.append(remove, number);
      circles.push(circle);

      const item = document.createElement('li');
      item.dataset.status = status;
      const line = document.createElement('div');
      const label = document.createElement('span');
      label.className = 'status';
      label.textContent = status === 'pending' ? 'working…' : status;
      line.append(label);
      if (eye) line.append(` at ${eye.column}, ${eye.row}` + (eye.moved ? ' (moved onto the pupil)' : ''));
      item.append(line);
      if (eye && eye.duplicate) item.append(paragraph('why', 'the same pupil as an earlier mark'));
      if (eye && eye.reason) item.append(paragraph('why', inPageWords(eye.reason)));
      if (eye) for (const advice of eye.advice) item.append(paragraph('advice', inPageWords(advice)));
      item.addEventListener('click', () => { selected = i; render(); });
      items.push(item);
    });
    markLayer.replaceChildren(...circles);
    byRole('eye-list').replaceChildren(...items);
    byRole('no-eyes').hidden = marks.length > 0;

    suggestionLayer.replaceChildren(...suggestions.map((suggestion, i) => {
      const circle = document.createElement('div');
      circle.className = 'suggestion';
      circle.dataset.role = 'suggestion';
      circle.dataset.index = String(i);
      const size = Math.max(18, 2 * (suggestion.radius + 2) * zoom.scale);
      circle.style.left = percent(suggestion.column, width);
      circle.style.top = percent(suggestion.row, height);
      circle.style.width = circle.style.height = `${size}px`;
      circle.title = 'Suggested eye: click to accept';
      return circle;
    }));
    byRole('suggested').hidden = suggestions.length === 0;

    byRole('undo').disabled = !state.canUndo;
    byRole('redo').disabled = !state.canRedo;
    byRole('save').disabled = marks.length === 0;
    if (document.activeElement !== darken) {
      darken.value = String(state.darken);
      byRole('darken-value').textContent = String(state.darken);
    }
    if (document.activeElement !== params) params.value = state.paramText;
    exact.checked = wantExact === null ? state.exact : wantExact;
    byRole('output').textContent = `Save writes ${state.output}`;
    byRole('hint').textContent = marks.length ? '' : 'Click each red eye';
  }

  // The edit's words name the command's options; here they are the page's controls.
  function inPageWords(text) {
    return text.replace(/without --exact/g, 'with "Exactly where clicked" off')
      .replace(/--exact/g, '"Exactly where clicked"')
      .replace(/--darken( \d+)?/g, 'the Darken slider');
  }

  function paragraph(className, text) {
    const element = document.createElement('p');
    element.className = className;
    element.textContent = text;
    return element;
  }

  function say(text, isError) {
    message.textContent = text;
    message.classList.toggle('error', Boolean(isError));
  }

  // --- zoom and pan -------------------------------------------------------

  // Zoomed in past the rendition's own size, the visible part of the photo is
  // fetched at full resolution (uncorrected: the tiles above it carry the corrections).
  let detailTimer = 0;
  let detailKey = '';
  function scheduleDetail() {
    clearTimeout(detailTimer);
    detailTimer = setTimeout(updateDetail, 150);
  }
  function updateDetail() {
    if (!state || !photo.naturalWidth) return;
    const sharpEnough = zoom.scale * state.width <= photo.naturalWidth * 1.05;
    if (sharpEnough || zoom.scale < 0.25) {
      detailKey = '';
      detailLayer.replaceChildren();
      return;
    }
    const box = view.getBoundingClientRect();
    const left = Math.max(0, Math.floor(-zoom.x / zoom.scale));
    const top = Math.max(0, Math.floor(-zoom.y / zoom.scale));
    const right = Math.min(state.width, Math.ceil((box.width - zoom.x) / zoom.scale));
    const bottom = Math.min(state.height, Math.ceil((box.height - zoom.y) / zoom.scale));
    if (right <= left || bottom <= top) return;
    const key = `x=${left}&y=${top}&w=${right - left}&h=${bottom - top}`;
    if (key === detailKey) return;
    detailKey = key;
    const image = new Image();
    image.alt = '';
    image.draggable = false;
    image.style.left = percent(left, state.width);
    image.style.top = percent(top, state.height);
    image.style.width = percent(right - left, state.width);
    image.style.height = percent(bottom - top, state.height);
    image.addEventListener('load', () => { if (detailKey === key) detailLayer.replaceChildren(image); }, { once: true });
    image.src = `/api/view?${key}`;
  }

  function fit() {
    if (!state) return;
    const box = view.getBoundingClientRect();
    zoom.scale = Math.min(box.width / state.width, box.height / state.height);
    zoom.x = (box.width - state.width * zoom.scale) / 2;
    zoom.y = (box.height - state.height * zoom.scale) / 2;
    zoom.fitted = true;
    render();
  }

  function zoomAt(scale, clientX, clientY) {
    const box = view.getBoundingClientRect();
    const limit = Math.min(box.width / state.width, box.height / state.height, 1) / 2;
    scale = Math.min(16, Math.max(limit, scale));
    const px = clientX - box.left;
    const py = clientY - box.top;
    zoom.x = px - ((px - zoom.x) * scale) / zoom.scale;
    zoom.y = py - ((py - zoom.y) * scale) / zoom.scale;
    zoom.scale = scale;
    zoom.fitted = false;
    render();
  }

  // Picture pixel under a point of the screen.
  function pictureAt(clientX, clientY) {
    const box = photo.getBoundingClientRect();
    return [((clientX - box.left) / box.width) * state.width, ((clientY - box.top) / box.height) * state.height];
  }

  // The centre of mark i's circle: amid its eye's filter points once corrected, else the mark.
  function circleCentre(i) {
    const eye = outcomeOf(i);
    return eye ? [eye.centreColumn, eye.centreRow] : marks[i].slice();
  }

  function dropPoint(held, event) {
    const at = pictureAt(event.clientX, event.clientY);
    return [at[0] - held.grab[0], at[1] - held.grab[1]];
  }

  function inside(point) {
    return point[0] >= 0 && point[1] >= 0 && point[0] < state.width && point[1] < state.height;
  }

  // --- pointer: click to mark, drag a circle to move it, drag the photo to pan ---

  let gesture = null;
  view.addEventListener('pointerdown', (event) => {
    if (!state || event.button !== 0) return;
    const remove = event.target.closest('[data-role="remove"]');
    if (remove) return;
    const circle = event.target.closest('[data-role="eye"]');
    const suggestion = event.target.closest('[data-role="suggestion"]');
    gesture = {
      kind: circle ? 'eye' : suggestion ? 'suggestion' : 'photo',
      index: Number((circle || suggestion || { dataset: { index: -1 } }).dataset.index),
      startX: event.clientX, startY: event.clientY, lastX: event.clientX, lastY: event.clientY, moved: false,
      element: circle,
      grab: [0, 0],
    };
    if (circle) {
      // Where on the circle it was taken, so the circle's centre follows the pointer as it was held.
      const at = pictureAt(event.clientX, event.clientY);
      const centre = circleCentre(Number(circle.dataset.index));
      gesture.grab = [at[0] - centre[0], at[1] - centre[1]];
    }
    view.setPointerCapture(event.pointerId);
    event.preventDefault();
  });
  view.addEventListener('pointermove', (event) => {
    if (!gesture) return;
    if (Math.hypot(event.clientX - gesture.startX, event.clientY - gesture.startY) > 3) gesture.moved = true;
    if (!gesture.moved) return;
    if (gesture.kind === 'eye') {
      const point = dropPoint(gesture, event);
      gesture.element.style.left = percent(point[0], state.width);
      gesture.element.style.top = percent(point[1], state.height);
    } else if (gesture.kind === 'photo') {
      view.classList.add('panning');
      zoom.x += event.clientX - gesture.lastX;
      zoom.y += event.clientY - gesture.lastY;
      zoom.fitted = false;
      stage.style.transform = `translate(${zoom.x}px, ${zoom.y}px)`;
    }
    gesture.lastX = event.clientX;
    gesture.lastY = event.clientY;
  });
  view.addEventListener('pointerup', (event) => {
    if (!gesture) return;
    const done = gesture;
    gesture = null;
    view.classList.remove('panning');
    const point = done.kind === 'eye' ? dropPoint(done, event) : pictureAt(event.clientX, event.clientY);
    if (done.kind === 'eye') {
      selected = done.index;
      if (done.moved && inside(point)) {
        const next = marks.map((mark) => mark.slice());
        next[done.index] = point;
        edit(next);
      } else {
        render();
      }
    } else if (done.kind === 'suggestion' && !done.moved) {
      accept([done.index]);
    } else if (done.kind === 'photo' && !done.moved && inside(point)) {
      selected = marks.length;
      edit([...marks.map((mark) => mark.slice()), point]);
    }
  });
  view.addEventListener('pointercancel', () => { gesture = null; view.classList.remove('panning'); });
  markLayer.addEventListener('click', (event) => {
    const remove = event.target.closest('[data-role="remove"]');
    if (!remove) return;
    removeMark(Number(remove.parentElement.dataset.index));
  });
  view.addEventListener('wheel', (event) => {
    if (!state) return;
    event.preventDefault();
    zoomAt(zoom.scale * Math.exp(-event.deltaY * 0.0015), event.clientX, event.clientY);
  }, { passive: false });

  function removeMark(index) {
    if (index < 0 || index >= marks.length) return;
    selected = -1;
    edit(marks.filter((mark, i) => i !== index));
  }

  function accept(indexes) {
    const taken = indexes.map((i) => suggestions[i]).filter(Boolean);
    suggestions = suggestions.filter((suggestion, i) => !indexes.includes(i));
    edit([...marks.map((mark) => mark.slice()), ...taken.map((s) => [s.column, s.row])]);
  }

  // --- buttons and keys -----------------------------------------------------

  byRole('undo').addEventListener('click', () => send('/api/undo', {}));
  byRole('redo').addEventListener('click', () => send('/api/redo', {}));
  byRole('compare').addEventListener('click', () => { comparing = !comparing; render(); });
  byRole('fit').addEventListener('click', fit);
  byRole('actual').addEventListener('click', () => {
    const box = view.getBoundingClientRect();
    zoomAt(1, box.left + box.width / 2, box.top + box.height / 2);
  });
  byRole('accept-all').addEventListener('click', () => accept(suggestions.map((s, i) => i)));
  darken.addEventListener('input', () => { byRole('darken-value').textContent = darken.value; });
  darken.addEventListener('change', () => edit(marks.map((mark) => mark.slice())));
  exact.addEventListener('change', () => {
    wantExact = exact.checked;
    edit(marks.map((mark) => mark.slice()));
  });
  byRole('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(state ? state.paramText : '');
      say('Parameter text copied.');
    } catch (error) {
      params.select();
      say('Select the text and copy it with Ctrl+C.', true);
    }
  });
  byRole('load').addEventListener('click', () => {
    params.blur();
    send('/api/params', { paramText: params.value, darken: Number(darken.value), exact: exact.checked });
  });
  byRole('save').addEventListener('click', async () => {
    const button = byRole('save');
    button.disabled = true;
    say('Saving…');
    while (sending) await new Promise((resolve) => setTimeout(resolve, 20));
    try {
      const answer = await call('/api/save', {});
      say(answer.message);
    } catch (error) {
      say(error.message + ' Your marks are kept.', true);
    }
    button.disabled = marks.length === 0;
  });

  const typing = () => ['TEXTAREA', 'INPUT'].includes(document.activeElement && document.activeElement.tagName) &&
    document.activeElement !== darken && document.activeElement !== exact;
  document.addEventListener('keydown', (event) => {
    if (typing()) return;
    const key = event.key.toLowerCase();
    if ((event.ctrlKey || event.metaKey) && key === 'z') {
      event.preventDefault();
      send(event.shiftKey ? '/api/redo' : '/api/undo', {});
    } else if ((event.ctrlKey || event.metaKey) && key === 'y') {
      event.preventDefault();
      send('/api/redo', {});
    } else if ((event.key === 'Delete' || event.key === 'Backspace') && selected >= 0) {
      event.preventDefault();
      removeMark(selected);
    } else if (event.key === '\\' && !holdingCompare) {
      holdingCompare = true;
      render();
    } else if (event.key === 'Escape') {
      selected = -1;
      render();
    }
  });
  document.addEventListener('keyup', (event) => {
    if (event.key === '\\') { holdingCompare = false; render(); }
  });
  window.addEventListener('blur', () => { if (holdingCompare) { holdingCompare = false; render(); } });
  window.addEventListener('resize', () => { if (zoom.fitted) fit(); });

  // Another tab on the same session: the later action wins, and this page follows it.
  setInterval(async () => {
    if (!state || sending || gesture || document.hidden) return;
    try {
      const answer = await call(`/api/state?since=${state.version}`);
      if (answer && !answer.unchanged && !sending) takeState(answer, true);
    } catch (error) {
      say('The server does not answer; is redeye edit still running?', true);
    }
  }, 1000);

  // --- start --------------------------------------------------------------

  (async () => {
    try {
      const first = await call('/api/state');
      photo.addEventListener('load', () => {
        document.body.dataset.ready = 'true';
      }, { once: true });
      photo.src = '/api/rendition';
      takeState(first, true);
      fit();
      call('/api/suggestions').then((list) => {
        suggestions = Array.isArray(list) ? list : [];
        render();
      }).catch(() => {});
    } catch (error) {
      byRole('hint').textContent = error.message;
    }
  })();
})();
