// The demo page: shows what the program hands a page (bridge, runtime object, desktop settings), tells
// the program that the interface is up, confirms the start, and posts each step to the demo service.
'use strict';

(function () {
  const shell = window.__ZEPHRA_SHELL__;
  const runtime = window.__ZEPHRA_DESKTOP_RUNTIME__;
  const windowLabel =
    new URLSearchParams(location.search).get('desktopWindow') === 'player' ? 'player' : 'main';

  const settingCaptions = {
    version: '程序版本',
    sdkVersion: 'SDK 版本',
    sdkBuild: 'SDK 构建号',
    bundleId: '应用标识',
    platform: '平台',
    architecture: '架构',
    resourceVersion: '资源包版本',
    resourceMode: '资源模式',
    pendingVersion: '待启用资源包',
    availableBytes: '可用空间',
    rememberWindowLayout: '记住窗口布局',
    rememberWindowSize: '记住窗口大小',
    rememberWindowPosition: '记住窗口位置',
    downloadDirectory: '下载目录',
  };
  // Long values take a row of their own.
  const wideSettings = new Set(['downloadDirectory']);

  function mark(step, ok, note) {
    const item = document.querySelector(`[data-step="${step}"]`);
    if (!item) return;
    item.classList.toggle('ok', ok);
    item.classList.toggle('bad', !ok);
    let span = item.querySelector('.note');
    if (!span) {
      span = document.createElement('span');
      span.className = 'note';
      item.appendChild(span);
    }
    span.textContent = note || (ok ? '完成' : '失败');
  }

  function fill(list, pairs) {
    list.replaceChildren();
    for (const [caption, value, wide] of pairs) {
      const dt = document.createElement('dt');
      dt.textContent = caption;
      const dd = document.createElement('dd');
      dd.textContent = value;
      if (wide) {
        dt.className = 'wide';
        dd.className = 'wide';
      }
      list.append(dt, dd);
    }
  }

  function describe(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return JSON.stringify(error);
  }

  function formatBytes(bytes) {
    if (typeof bytes !== 'number') return String(bytes);
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${value.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
  }

  function showRuntime() {
    if (!runtime) {
      fill(document.getElementById('runtime'), [['状态', '页面里没有运行时对象']]);
      return;
    }
    fill(document.getElementById('runtime'), [
      ['SDK 版本', runtime.sdkVersion],
      ['SDK 构建号', runtime.sdkBuild],
      ['桥接协议', runtime.protocol],
      ['资源包协议', (runtime.resourceProtocols || []).join(', ')],
      ['平台 / 架构', `${runtime.platform} / ${runtime.architecture}`],
      ['插件', `${Object.keys(runtime.plugins || {}).length} 个`],
      ['命令', `${(runtime.commands || []).length} 个`],
      ['事件', `${(runtime.events || []).length} 个`],
    ]);
    const chips = document.getElementById('capabilities');
    chips.replaceChildren();
    for (const [name, level] of Object.entries(runtime.capabilities || {})) {
      const chip = document.createElement('span');
      chip.className = 'chip';
      chip.textContent = `${name} · ${level}`;
      chips.appendChild(chip);
    }
  }

  function showSettings(settings, error) {
    const list = document.getElementById('settings');
    if (error !== undefined) {
      fill(list, [['错误', describe(error), true]]);
      list.lastChild.className = 'error';
      return;
    }
    const pairs = [];
    for (const [key, caption] of Object.entries(settingCaptions)) {
      if (!(key in settings)) continue;
      let value = settings[key];
      if (key === 'availableBytes') value = formatBytes(value);
      else if (typeof value === 'boolean') value = value ? '是' : '否';
      else if (value === null) value = '无';
      pairs.push([caption, value, wideSettings.has(key)]);
    }
    fill(list, pairs);
  }

  // Reports go to the demo service named in the generated demo-service.json; a page without it
  // (not served by the demo service) reports nothing.
  let reportUrl = null;
  let episodeUrl = null;
  let reportsFailed = 0;
  let reportsSent = 0;
  let serviceLoaded = null;  // settles once demo-service.json has been read
  async function report(event) {
    if (serviceLoaded) await serviceLoaded;
    if (!reportUrl) return;
    try {
      const response = await fetch(reportUrl, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify(Object.assign({ window: windowLabel }, event)),
      });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      reportsSent += 1;
    } catch (error) {
      reportsFailed += 1;
      console.warn('report failed', error);
    }
  }

  async function invoke(command, args) {
    if (!shell) throw 'no bridge object';
    return shell.invoke(command, args || {});
  }

  async function start() {
    if (windowLabel === 'player') {
      document.getElementById('window-label').textContent = '播放器窗口';
    }
    serviceLoaded = fetch('demo-service.json')
      .then((response) => response.json())
      .then((service) => {
        reportUrl = service.reportUrl || null;
        episodeUrl = service.episodeUrl || null;
      })
      .catch(() => {
        reportUrl = null;
      });
    // The media part (media.js) runs beside the start steps, so the first screen already plays.
    if (windowLabel === 'main' && shell && window.VeluneDemoMedia) {
      window.VeluneDemoMedia.start({ shell, invoke, report }).catch((error) => console.error('media', error));
    }
    mark('bridge', !!shell, shell ? '可用' : '不存在');
    mark('runtime', !!runtime, runtime ? (Object.isFrozen(runtime) ? '已冻结' : '未冻结') : '不存在');
    showRuntime();
    await serviceLoaded;

    let settings;
    try {
      settings = await invoke('desktop_settings');
      showSettings(settings);
      mark('settings', true, `资源包 ${settings.resourceVersion}`);
    } catch (error) {
      settings = { error: describe(error) };
      showSettings(null, error);
      mark('settings', false, describe(error));
    }

    await report({
      event: 'loaded',
      href: location.href,
      runtime: runtime ? JSON.parse(JSON.stringify(runtime)) : null,
      runtimeFrozen: !!runtime && Object.isFrozen(runtime),
      platform: typeof window.__VELUNE_DESKTOP_PLATFORM__ !== 'undefined',
      settings,
    });

    // The splash goes once the page has been painted, not just built.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    try {
      await invoke('desktop_plugin_call', { plugin: 'SystemControl', method: 'launchReady', options: {} });
      mark('launchReady', true, '启动画面将关闭');
      await report({ event: 'launchReady', ok: true, error: null });
    } catch (error) {
      mark('launchReady', false, describe(error));
      await report({ event: 'launchReady', ok: false, error: describe(error) });
    }

    try {
      await invoke('desktop_confirm_resource_ready');
      mark('confirmed', true, '资源包已设为可用');
      await report({ event: 'confirmed', ok: true, error: null });
      // The confirmation promoted the pack: show the settings as they are now.
      try {
        showSettings(await invoke('desktop_settings'));
      } catch (error) {
        showSettings(null, error);
      }
    } catch (error) {
      mark('confirmed', false, describe(error));
      await report({ event: 'confirmed', ok: false, error: describe(error) });
    }

    if (!reportUrl) mark('report', false, '没有演示服务地址');
    else if (reportsFailed > 0) mark('report', false, `${reportsFailed} 条发送失败`);
    else mark('report', true, `已发送 ${reportsSent} 条`);
  }

  // The demo episode: downloaded in the main window with its progress, pause and resume.
  const downloadId = 'demo-episode';
  const downloadDestination = 'downloads/demo/episode.mp4';
  async function downloader(method, options) {
    return invoke('desktop_plugin_call', { plugin: 'CapacitorDownloader', method, options: options || {} });
  }

  function showDownload(state, payload) {
    document.getElementById('download-state').textContent = state;
    if (payload && typeof payload.bytesDownloaded === 'number') {
      document.getElementById('download-progress').value = payload.progress || 0;
      const total = payload.bytesTotal ? ` / ${formatBytes(payload.bytesTotal)}` : '';
      document.getElementById('download-bytes').textContent = formatBytes(payload.bytesDownloaded) + total;
    }
  }

  async function setUpDownloads(episodeUrl) {
    let progressReports = 0;
    const prefix = 'capacitor:CapacitorDownloader:';
    await shell.listen(prefix + 'downloadProgress', ({ payload }) => {
      if (payload.id !== downloadId) return;
      showDownload('下载中', payload);
      // The first reports are enough to show that progress arrives.
      if (progressReports < 3) {
        progressReports += 1;
        report({ event: 'download-progress', payload });
      }
    });
    await shell.listen(prefix + 'downloadCompleted', ({ payload }) => {
      if (payload.id !== downloadId) return;
      showDownload('已完成', payload);
      report({ event: 'download-completed', payload });
    });
    await shell.listen(prefix + 'downloadFailed', ({ payload }) => {
      if (payload.id !== downloadId) return;
      showDownload(`失败：${payload.error}`);
      report({ event: 'download-failed', payload });
    });
    const act = (method, caption) => async () => {
      try {
        const options =
          method === 'download'
            ? { id: downloadId, url: episodeUrl, destination: downloadDestination }
            : { id: downloadId };
        const status = await downloader(method, options);
        showDownload(caption);
        report({ event: `download-${method}`, status });
      } catch (error) {
        showDownload(describe(error));
      }
    };
    document.getElementById('download-start').onclick = act('download', '下载中');
    document.getElementById('download-pause').onclick = act('pause', '已暂停');
    document.getElementById('download-resume').onclick = act('resume', '下载中');
    // The demo starts the episode at once: pause and resume are the buttons.
    await act('download', '下载中')();
  }

  start()
    .then(async () => {
      if (windowLabel !== 'main' || !shell || !episodeUrl) {
        document.getElementById('download').hidden = true;
        return;
      }
      await setUpDownloads(episodeUrl);
    })
    .catch((error) => console.error('demo page failed', error));
})();
