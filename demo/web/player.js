// The demo's window controls. The main window opens the player and minimises, maximises or closes
// itself (it has no native title bar); the player window (the same page with ?desktopWindow=player)
// asks for its pending request when it has loaded, goes fullscreen and back, returns to the main
// window and closes; once it has painted a request it reports "player-drawn". Each control has a key as
// well. Every window event a page receives, and every
// command's outcome, is posted to the demo service, in the order the page saw them.
'use strict';
(function () {
  const shell = window.__ZEPHRA_SHELL__;
  if (!shell) return;
  const windowLabel =
    new URLSearchParams(location.search).get('desktopWindow') === 'player' ? 'player' : 'main';
  const events = [
    'desktop-player-open',
    'desktop-player-hide',
    'desktop-player-fullscreen-changed',
    'desktop-player-active-changed',
    'desktop-main-open-home',
    'desktop-main-open-downloads',
  ];

  // Reports leave one at a time, so the service records them in the order they happened.
  const reportUrl = fetch('demo-service.json')
    .then((response) => response.json())
    .then((service) => service.reportUrl || null)
    .catch(() => null);
  let queue = Promise.resolve();
  function report(event) {
    queue = queue.then(async () => {
      const url = await reportUrl;
      if (!url) return;
      try {
        await fetch(url, {
          method: 'POST',
          headers: { 'Content-Type': 'text/plain' },
          body: JSON.stringify(Object.assign({ window: windowLabel }, event)),
        });
      } catch (error) {
        console.warn('report failed', error);
      }
    });
    return queue;
  }

  const section = document.createElement('section');
  section.className = 'card wide';
  section.id = 'windows';
  const title = document.createElement('h2');
  title.textContent = windowLabel === 'player' ? '播放器窗口' : '窗口';
  const status = document.createElement('p');
  status.id = 'window-status';
  const log = document.createElement('ol');
  log.id = 'window-events';
  const buttons = document.createElement('p');
  section.append(title, status, buttons, log);

  function describe(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return JSON.stringify(error);
  }

  async function run(command, args) {
    try {
      const value = await shell.invoke(command, args || {});
      status.textContent = `${command} → ${JSON.stringify(value)}`;
      report({ event: 'window-command', command, args: args || {}, ok: true, value });
      return value;
    } catch (error) {
      status.textContent = `${command} 失败：${describe(error)}`;
      report({ event: 'window-command', command, args: args || {}, ok: false, error: describe(error) });
      return undefined;
    }
  }

  function showRequest(request) {
    status.textContent = request
      ? `正在播放：剧集 ${request.videoId}（${request.launchMode === 'offline' ? '离线' : '在线'}）`
      : '等待播放请求';
    if (request && windowLabel === 'player') reportDrawn(request);
  }

  // A frame is painted only while the window is shown: the second frame after the request has
  // reached the screen, so a picture taken after this report shows the page.
  function reportDrawn(request) {
    requestAnimationFrame(() =>
      requestAnimationFrame(() => report({ event: 'player-drawn', videoId: request.videoId })),
    );
  }

  // [caption, key, action]
  const controls =
    windowLabel === 'player'
      ? [
          ['全屏 / 退出全屏', 'f', () => run('desktop_toggle_player_fullscreen')],
          ['退出全屏', 'Escape', () => run('desktop_set_player_fullscreen', { fullscreen: false })],
          ['返回主窗口', 'b', () => run('desktop_return_to_main_window')],
          ['最小化', 'n', () => run('desktop_control_player_window', { action: 'minimize' })],
          ['最大化 / 还原', 'm', () => run('desktop_control_player_window', { action: 'toggle-maximize' })],
          ['关闭播放器', 'w', () => run('desktop_control_player_window', { action: 'close' })],
        ]
      : [
          ['播放演示剧集', 'p', () => run('desktop_open_player_window', { videoId: 1 })],
          ['切换到播放器', 'o', () => run('desktop_focus_player_window')],
          ['最小化', 'n', () => run('desktop_control_main_window', { action: 'minimize' })],
          ['最大化 / 还原', 'm', () => run('desktop_control_main_window', { action: 'toggle-maximize' })],
          ['关闭窗口', 'w', () => run('desktop_control_main_window', { action: 'close' })],
        ];
  for (const [caption, key, action] of controls) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = `${caption}（${key === 'Escape' ? 'Esc' : key.toUpperCase()}）`;
    button.onclick = action;
    buttons.appendChild(button);
  }
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey || event.repeat) return;
    const control = controls.find(([, key]) => key === event.key);
    if (!control) return;
    event.preventDefault();
    control[2]();
  });

  async function setUp() {
    for (const name of events) {
      await shell.listen(name, ({ payload }) => {
        const item = document.createElement('li');
        item.textContent = `${name} ${JSON.stringify(payload)}`;
        log.appendChild(item);
        if (name === 'desktop-player-open' && windowLabel === 'player') showRequest(payload);
        if (name === 'desktop-player-hide' && windowLabel === 'player') showRequest(null);
        report({ event: 'window-event', name, payload });
      });
    }
    if (windowLabel === 'player') {
      // A request made while this page was loading is the answer here.
      const pending = await run('desktop_player_ready');
      showRequest(pending);
    } else {
      status.textContent = '播放器在后台准备好后即可打开';
    }
    report({ event: 'window-controls-ready' });
  }

  function mount() {
    (document.querySelector('main') || document.body).appendChild(section);
    setUp().catch((error) => console.error('window controls failed', error));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
  else mount();
})();
