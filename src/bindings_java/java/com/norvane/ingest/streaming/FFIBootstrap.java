package com.norvane.ingest.streaming;

/** Process start-up of the library; call once per process before creating clients. */
public final class FFIBootstrap {
    static {
        NativeLibrary.load();
    }

    private FFIBootstrap() {}

    /**
     * Starts the library's process-wide services: the worker runtime, the logger, the memory
     * sampler and the metrics recorders. A second call fails.
     *
     * @param logLevel "error", "warn", "info", "debug" or "trace"; any other text selects warn
     * @param metricsIp address of the Prometheus endpoint
     * @param metricsPort port of the Prometheus endpoint
     * @param enableMetrics whether to serve the Prometheus endpoint
     * @param processInfoRefreshDurationMs milliseconds between process memory samples
     * @param javaVersion the JVM's version, reported in the user agent
     * @param shaded whether the host package is shaded
     * @param checkKubectlMemory whether to read the container's memory limit
     * @return {@code {"Ok":""}} on success, else {@code {"Err":{...}}}
     */
    public static native String bootstrap(String logLevel, String metricsIp, String metricsPort,
            boolean enableMetrics, long processInfoRefreshDurationMs, String javaVersion,
            boolean shaded, boolean checkKubectlMemory);
}
