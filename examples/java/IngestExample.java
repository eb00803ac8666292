import com.norvane.ingest.streaming.FFIBootstrap;
import com.norvane.ingest.streaming.FFIChannel;
import com.norvane.ingest.streaming.FFIClient;
import com.norvane.ingest.streaming.FuturesCallback;
import com.norvane.ingest.streaming.IngestResult;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;

/**
 * Streams rows into a pipe through libnv_ingest.so: creates a client, opens a channel, appends
 * rows, waits for their flush and closes it; then appends to an elastic channel, each append
 * waiting for its completion.
 *
 * <p>Usage: java -Dnv.ingest.library=/path/to/libnv_ingest.so -cp nv_ingest.jar:. IngestExample
 * URL ACCOUNT USER PRIVATE_KEY_FILE
 */
public final class IngestExample {
    /** Completes the future of each append once the library reports it. */
    static final class Completions implements FuturesCallback {
        final Map<Long, CompletableFuture<String>> pending = new ConcurrentHashMap<>();

        CompletableFuture<String> expect(long id) {
            return pending.computeIfAbsent(id, k -> new CompletableFuture<>());
        }

        @Override
        public void markComplete(long[] ranges, String result) {
            for (int i = 0; i + 1 < ranges.length; i += 2) {
                for (long id = ranges[i]; id <= ranges[i + 1]; id++) {
                    expect(id).complete(result);
                }
            }
        }

        @Override
        public void invalidateAllPendingFutures(String result) {
            pending.values().forEach(f -> f.complete(result));
        }
    }

    public static void main(String[] args) throws Exception {
        IngestResult.check(FFIBootstrap.bootstrap("warn", "127.0.0.1", "0", false, 50,
                System.getProperty("java.version"), false, false));
        Map<String, String> properties = Map.of("url", args[0], "account", args[1], "user", args[2],
                "private_key_file", args[3]);

        try (FFIClient client = FFIClient.create("example", "db", "schema", "pipe", null, properties)) {
            // A regular channel: rows carry offset tokens, and a flush wait makes sure the service
            // has them before the channel closes.
            try (FFIChannel channel = client.open("example-channel", "0", new Completions(), false)) {
                for (int batch = 0; batch < 5; batch++) {
                    IngestResult.check(channel.append(rows(batch), String.valueOf(batch * 10 + 1),
                            String.valueOf(batch * 10 + 10), 10, false));
                }
                IngestResult.check(FFIChannel.waitForFlush(channel.handle(), 60));
                System.out.println(FFIChannel.getChannelStatus(channel.handle()));
            }

            // An elastic channel: each append made with a wait completes through the callback once
            // the service has it. Elastic channels are looked up at the service, never opened, so
            // a regular open (closed at once) makes this one first.
            client.open("example-elastic", null, new Completions(), false).close();
            Completions completions = new Completions();
            try (FFIChannel channel = client.open("example-elastic", null, completions, true)) {
                int committed = 0;
                for (int batch = 0; batch < 5; batch++) {
                    String appended = IngestResult.check(channel.append(rows(batch), null, null, 10, true));
                    long id = Long.parseLong(appended.substring("{\"Ok\":".length(), appended.length() - 1));
                    // Ask the channel to send what it holds now rather than at its next interval.
                    IngestResult.check(FFIChannel.initiateFlush(channel.handle()));
                    IngestResult.check(completions.expect(id).get(60, TimeUnit.SECONDS));
                    committed += 10;
                }
                System.out.println(committed + " rows committed");
            }
        }
    }

    static byte[] rows(int batch) {
        StringBuilder rows = new StringBuilder();
        for (int i = 0; i < 10; i++) {
            rows.append(i == 0 ? "" : "\n")
                    .append("{\"batch\":").append(batch).append(",\"row\":").append(i)
                    .append(",\"text\":\"hello\"}");
        }
        return rows.toString().getBytes(StandardCharsets.UTF_8);
    }
}
