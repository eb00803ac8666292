package com.norvane.ingest.streaming;

/** Process start-up of the library; call once per process before creating clients. */
public final class FFIBootstrap {
    static {
        NativeLibrary.load();
    }

    private FFIBootstrap() {}

    /** {"Ok":""} on success. */
    public static native String bootstrap(String logLevel, String metricsIp, String metricsPort,
            boolean enableMetrics, long processInfoRefreshDurationMs, String javaVersion,
            boolean shaded, boolean checkKubectlMemory);
}
