const { invoke } = window.shell.core;
const { listen } = window.shell.event;
listen('clipboard-change', (event) => {
  document.getElementById('source-text').textContent = event.payload.text;
});
document.getElementById('btn-close').addEventListener('click', () => invoke('close_window'));
invoke('get_config').then((config) => {
  document.getElementById('status-engine').textContent = config.engine;
}, (error) => console.error('Failed to load config:', error));
