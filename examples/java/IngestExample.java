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
 * 50 rows after the channel's committed offset, waits until the service has committed them and
 * closes it; then appends 50 rows to an elastic channel after the rows it holds, each append
 * waiting for its completion. Run again, each channel continues after what the service has
 * committed, so every row is committed once.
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
            // A regular channel: rows carry offset tokens, which continue after what the service
            // has committed for the channel, so that a run after a crash or a restart neither
            // repeats nor skips a row. Opened without an offset token, the channel keeps the
            // service's committed offset.
            try (FFIChannel channel =
                    client.open("example-channel", null, new Completions(), false)) {
                String committed = channel.lastCommittedOffsetToken();
                long first = committed == null ? 1 : Long.parseLong(committed) + 1;
                for (int batch = 0; batch < 5; batch++) {
                    long start = first + batch * 10;
                    IngestResult.check(channel.append(rows(start), String.valueOf(start),
                            String.valueOf(start + 9), 10, false));
                }
                // The rows have reached the service; they are stored once their end offset is
                // committed.
                IngestResult.check(FFIChannel.waitForFlush(channel.handle(), 60));
                String last = String.valueOf(first + 49);
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
                while (!last.equals(committedOffsetToken(channel))) {
                    if (System.nanoTime() > deadline) {
                        throw new IllegalStateException(
                                "offset " + last + " was not committed within 60 s");
                    }
                    Thread.sleep(200);
                }
                System.out.println("committed offset " + last);
            }

            // An elastic channel: each append made with a wait completes through the callback once
            // the service has it. Elastic channels are looked up at the service, never opened, so
            // a regular open (closed at once) makes this one first. Its rows carry no offset
            // tokens (its inserts send none): the rows continue after the count of rows the
            // service has inserted into the channel, which its status holds.
            client.open("example-elastic", null, new Completions(), false).close();
            Completions completions = new Completions();
            try (FFIChannel channel = client.open("example-elastic", null, completions, true)) {
                long first = rowsInserted(channel) + 1;
                for (int batch = 0; batch < 5; batch++) {
                    String appended = IngestResult.check(
                            channel.append(rows(first + batch * 10), null, null, 10, true));
                    long id = Long.parseLong(appended.substring("{\"Ok\":".length(), appended.length() - 1));
                    // Ask the channel to send what it holds now rather than at its next interval.
                    IngestResult.check(FFIChannel.initiateFlush(channel.handle()));
                    IngestResult.check(completions.expect(id).get(60, TimeUnit.SECONDS));
                }
                // The service has the rows; its count includes them once they are committed.
                long last = first + 49;
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
                while (rowsInserted(channel) < last) {
                    if (System.nanoTime() > deadline) {
                        throw new IllegalStateException(
                                "elastic rows up to " + last + " were not committed within 60 s");
                    }
                    Thread.sleep(200);
                }
                System.out.println("elastic rows " + first + " to " + last + " committed");
            }
        }
    }

    /** The offset token that the service has committed for the channel by now, or null. */
    static String committedOffsetToken(FFIChannel channel) {
        return IngestResult.stringMember(FFIChannel.getChannelStatus(channel.handle()),
                "last_committed_offset_token");
    }

    /** The number of rows that the service has inserted into the channel by now. */
    static long rowsInserted(FFIChannel channel) {
        return IngestResult.longMember(FFIChannel.getChannelStatus(channel.handle()),
                "rows_inserted");
    }

    /** Ten NDJSON rows numbered from {@code first}: separated by newlines, none after the last. */
    static byte[] rows(long first) {
        StringBuilder rows = new StringBuilder();
        for (long id = first; id < first + 10; id++) {
            rows.append(id == first ? "" : "\n")
                    .append("{\"id\":").append(id).append(",\"text\":\"hello\"}");
        }
        return rows.toString().getBytes(StandardCharsets.UTF_8);
    }
}
