/* A host linked with c_api_plugin: the plugin's constructor ran at start-up, before main. */
int nv_test_plugin_report(void);

int main(void) { return nv_test_plugin_report(); }
