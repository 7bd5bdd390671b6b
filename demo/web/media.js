// The demo's media through the program's loopback proxy (LocalProxy): the demo episode as HLS, the
// service's wrapped cover image, and the downloaded episode from the download folder through the
// proxy's "/file" route. Each part reports what the page saw: a video once its time has advanced, an
// image once it has decoded (its size and the colour of its middle pixel).
//
// HLS: where the engine plays it itself (canPlayType), the video gets the proxy URL; WebKitGTK's
// GStreamer back end leaves its own HLS player off unless WEBKIT_GST_ENABLE_HLS_SUPPORT=1, so
// otherwise the page does what an HLS library does: it reads the playlists through the proxy (already
// rewritten to proxy URLs) and appends the fragmented-MP4 init section and segments to a MediaSource.
'use strict';

(function () {
  // Time a video must have played before it counts as playing.
  const kPlayedSeconds = 1.0;
  // Without progress for this long, a video reports what state it is stuck in.
  const kStallMs = 25000;
  const downloadId = 'demo-episode';
  const downloadPath = 'downloads/demo/episode.mp4';

  const css = `
#media { grid-column: 1 / -1; }
#media .row { display: grid; gap: 14px; grid-template-columns: 2fr 1fr 2fr; align-items: start; }
#media figure { margin: 0; }
#media video, #media img { width: 100%; background: #000; border-radius: 8px; display: block; }
#media img { image-rendering: pixelated; }
#media figcaption { color: var(--muted); font-size: 12px; margin-top: 6px; overflow-wrap: anywhere; }
#media figcaption.title { color: var(--text); margin: 0 0 6px; }
`;

  function base64url(text) {
    let binary = '';
    for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
    return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function describe(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return JSON.stringify(error);
  }

  function figure(id, title, element) {
    const item = document.createElement('figure');
    element.id = id;
    const heading = document.createElement('figcaption');
    heading.className = 'title';
    heading.textContent = title;
    const text = document.createElement('figcaption');
    text.textContent = '等待开始';
    item.append(heading, element, text);
    return { item, element, caption: text };
  }

  function buildSection() {
    const style = document.createElement('style');
    style.textContent = css;
    document.head.appendChild(style);
    const section = document.createElement('section');
    section.className = 'card wide';
    section.id = 'media';
    const title = document.createElement('h2');
    title.textContent = '媒体代理';
    const row = document.createElement('div');
    row.className = 'row';
    const video = (id) => {
      const element = document.createElement('video');
      element.muted = true;
      element.playsInline = true;
      element.controls = true;
      return (title) => figure(id, title, element);
    };
    const image = document.createElement('img');
    image.crossOrigin = 'anonymous';  // the proxy allows any origin, so its pixels can be read
    image.alt = '封面';
    const parts = {
      hls: video('media-hls')('HLS 剧集 · 经本机代理'),
      image: figure('media-image', '包装的封面 · 代理解开', image),
      file: video('media-file')('已下载的剧集 · /file'),
    };
    row.append(parts.hls.item, parts.image.item, parts.file.item);
    section.append(title, row);
    const steps = document.getElementById('steps');
    if (steps) steps.after(section);
    else document.querySelector('main').prepend(section);
    return parts;
  }

  async function fetchOk(url, as) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status} for ${url}`);
    return as === 'text' ? response.text() : response.arrayBuffer();
  }

  // The URI lines of a playlist and the value of its first `tag` attribute named `name`, resolved
  // against the playlist's own URL.
  function playlistEntries(text, base) {
    return text
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line && !line.startsWith('#'))
      .map((line) => new URL(line, base).href);
  }
  function tagAttribute(text, tag, name) {
    const line = text.split('\n').find((l) => l.startsWith(tag));
    const match = line && new RegExp(`${name}="([^"]+)"`).exec(line);
    return match ? match[1] : null;
  }

  // Media Source Extensions fed from the playlists: master, first variant, init section, segments.
  async function attachHls(video, masterUrl) {
    const master = await fetchOk(masterUrl, 'text');
    let media = master;
    let mediaUrl = masterUrl;
    if (!master.includes('#EXTINF')) {
      mediaUrl = playlistEntries(master, masterUrl)[0];
      media = await fetchOk(mediaUrl, 'text');
    }
    const codecs = tagAttribute(master, '#EXT-X-STREAM-INF', 'CODECS') || 'avc1.42c00c';
    const type = `video/mp4; codecs="${codecs}"`;
    if (!window.MediaSource || !MediaSource.isTypeSupported(type)) throw new Error(`${type} is not supported`);
    const init = tagAttribute(media, '#EXT-X-MAP', 'URI');
    const pieces = (init ? [new URL(init, mediaUrl).href] : []).concat(playlistEntries(media, mediaUrl));
    const source = new MediaSource();
    video.src = URL.createObjectURL(source);
    await new Promise((resolve) => source.addEventListener('sourceopen', resolve, { once: true }));
    const buffer = source.addSourceBuffer(type);
    for (const url of pieces) {
      const data = await fetchOk(url);
      await new Promise((resolve, reject) => {
        buffer.addEventListener('updateend', resolve, { once: true });
        buffer.addEventListener('error', () => reject(new Error(`append failed: ${url}`)), { once: true });
        buffer.appendBuffer(data);
      });
    }
    source.endOfStream();
  }

  // Plays in the part's video what `attach` sets up and reports once its time has advanced, or why
  // it did not.
  function play(part, event, attach, report, extra) {
    const video = part.element;
    let reported = false;
    let lastTime = -1;
    let lastProgress = Date.now();
    const state = () => ({
      currentTime: video.currentTime,
      duration: Number.isFinite(video.duration) ? video.duration : null,
      videoWidth: video.videoWidth,
      videoHeight: video.videoHeight,
      readyState: video.readyState,
      networkState: video.networkState,
      paused: video.paused,
    });
    const finish = (fields) => {
      if (reported) return;
      reported = true;
      clearInterval(watch);
      report(Object.assign({ event }, extra || {}, fields, state()));
    };
    const watch = setInterval(() => {
      if (video.currentTime !== lastTime) {
        lastTime = video.currentTime;
        lastProgress = Date.now();
      } else if (Date.now() - lastProgress > kStallMs) {
        finish({ ok: false, error: 'no progress' });
      }
    }, 500);
    video.addEventListener('timeupdate', () => {
      part.caption.textContent = `播放中 ${video.currentTime.toFixed(1)} s · ${video.videoWidth}×${video.videoHeight}`;
      if (video.currentTime >= kPlayedSeconds) finish({ ok: true, error: null });
    });
    video.addEventListener('error', () => {
      const error = video.error ? `${video.error.code} ${video.error.message || ''}`.trim() : 'error';
      part.caption.textContent = `播放失败：${error}`;
      finish({ ok: false, error });
    });
    const failed = (error) => {
      part.caption.textContent = `播放失败：${describe(error)}`;
      finish({ ok: false, error: describe(error) });
    };
    video.loop = true;
    Promise.resolve(attach(video))
      .then(() => video.play())
      .catch(failed);
  }

  function showImage(part, url, report) {
    const image = part.element;
    image.addEventListener('load', () => {
      let pixel = null;
      try {
        const canvas = document.createElement('canvas');
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const x = Math.floor(image.naturalWidth / 2);
        const y = Math.floor(image.naturalHeight / 2);
        pixel = Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
      } catch (error) {
        pixel = describe(error);
      }
      part.caption.textContent = `已解开 ${image.naturalWidth}×${image.naturalHeight}`;
      report({
        event: 'media-image',
        ok: image.naturalWidth > 0,
        naturalWidth: image.naturalWidth,
        naturalHeight: image.naturalHeight,
        pixel,
      });
    });
    image.addEventListener('error', () => {
      part.caption.textContent = '图片加载失败';
      report({ event: 'media-image', ok: false, naturalWidth: 0 });
    });
    image.src = url;
  }

  // Called by app.js in the main window as the page starts, before the demo download starts.
  async function start({ shell, invoke, report }) {
    const plugin = (name, method, options) =>
      invoke('desktop_plugin_call', { plugin: name, method, options: options || {} });
    let service;
    try {
      service = await (await fetch('demo-service.json')).json();
    } catch (error) {
      return;
    }
    if (!service.hlsUrl || !service.imageUrl) return;
    const parts = buildSection();

    let proxy;
    try {
      proxy = await plugin('LocalProxy', 'start');
    } catch (error) {
      for (const part of Object.values(parts)) part.caption.textContent = `代理不可用：${describe(error)}`;
      report({ event: 'media-proxy', ok: false, error: describe(error) });
      return;
    }
    report({ event: 'media-proxy', ok: true, base: proxy.base });

    // The downloaded episode plays from the download folder once it is complete.
    await shell.listen('capacitor:CapacitorDownloader:downloadCompleted', async ({ payload }) => {
      if (payload.id !== downloadId) return;
      try {
        const { uri } = await plugin('Filesystem', 'getUri', { path: downloadPath, directory: 'DOCUMENTS' });
        const url = `${proxy.base}/file?p=${base64url(uri)}&t=${proxy.token}`;
        parts.file.caption.textContent = '下载完成，开始播放';
        play(parts.file, 'media-file', (video) => { video.src = url; }, report);
      } catch (error) {
        parts.file.caption.textContent = describe(error);
        report({ event: 'media-file', ok: false, error: describe(error) });
      }
    });
    parts.file.caption.textContent = '等待下载完成';

    try {
      const cast = await plugin('LocalProxy', 'prepareCastUrl', { url: service.hlsUrl });
      const native = parts.hls.element.canPlayType('application/vnd.apple.mpegurl') !== '';
      const attach = native ? (video) => { video.src = cast.url; } : (video) => attachHls(video, cast.url);
      play(parts.hls, 'media-hls', attach, report, { mode: native ? 'native' : 'mse' });
      const image = await plugin('LocalProxy', 'prepareCastUrl', { url: service.imageUrl });
      showImage(parts.image, `${image.url}&img=1`, report);
    } catch (error) {
      parts.hls.caption.textContent = describe(error);
      report({ event: 'media-hls', ok: false, error: describe(error) });
    }
  }

  window.VeluneDemoMedia = { start };
})();
