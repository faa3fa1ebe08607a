import './styles/main.css';
import { createApp } from 'vue';
import App from './components/App.vue';
import { installPageBridge } from './bridge/page-bridge';
import { injectedShell } from './native/shell';
import { createAppRouter } from './router';

installPageBridge(window, injectedShell(window));

createApp(App).use(createAppRouter()).mount('#app');
