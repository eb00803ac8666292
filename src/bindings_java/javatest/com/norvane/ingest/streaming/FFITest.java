package com.norvane.ingest.streaming;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.AbstractList;
import java.util.AbstractMap;
import java.util.AbstractSet;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.LongFunction;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The Java front end in a real JVM (run with -Xcheck:jni) against the service emulator, whose
 * address, control endpoint and key pair arrive as system properties (nv.test.url,
 * nv.test.control, nv.test.account, nv.test.user, nv.test.key_file).
 */
class FFITest {
    private static final String OK_NULL = "{\"Ok\":null}";
    private static final String LONE_SURROGATE = "\uD800";
    private static final int NAME_LIMIT = 1 << 16;
    private static final int TEXT_LIMIT = 1 << 20;

    /** Records what the library reports, and on which thread. */
    static class Recorder implements FuturesCallback {
        final ConcurrentLinkedQueue<Long> completed = new ConcurrentLinkedQueue<>();
        final ConcurrentLinkedQueue<String> results = new ConcurrentLinkedQueue<>();
        final ConcurrentLinkedQueue<String> invalidations = new ConcurrentLinkedQueue<>();
        final CountDownLatch firstCompletion = new CountDownLatch(1);
        volatile Thread completionThread;

        @Override
        public void markComplete(long[] ranges, String result) {
            completionThread = Thread.currentThread();
            for (int i = 0; i + 1 < ranges.length; i += 2) {
                for (long id = ranges[i]; id <= ranges[i + 1]; id++) {
                    completed.add(id);
                }
            }
            results.add(result);
            firstCompletion.countDown();
        }

        @Override
        public void invalidateAllPendingFutures(String result) {
            invalidations.add(result);
        }
    }

    /** Throws from both methods, after counting the calls. */
    static class Throwing extends Recorder {
        @Override
        public void markComplete(long[] ranges, String result) {
            super.markComplete(ranges, result);
            throw new IllegalStateException("markComplete refuses");
        }

        @Override
        public void invalidateAllPendingFutures(String result) {
            super.invalidateAllPendingFutures(result);
            throw new IllegalStateException("invalidateAllPendingFutures refuses");
        }
    }

    /**
     * Holds its first markComplete until released and then throws from it, after taking it in, as
     * a host whose callback has a bug; keeps the ledger of the ids it heard ok or failed, and of
     * the ids still pending (issued, not heard of) when it is told to give them up.
     */
    static class ThrowsAtFirst implements FuturesCallback {
        final CountDownLatch entered = new CountDownLatch(1);
        final CountDownLatch go = new CountDownLatch(1);
        final CountDownLatch invalidated = new CountDownLatch(1);
        final List<Long> issued = new ArrayList<>();
        final Set<Long> acked = new java.util.HashSet<>();
        final Set<Long> failed = new java.util.HashSet<>();
        final List<String> heard = new ArrayList<>();
        Set<Long> replay;
        String invalidation;
        private boolean first = true;

        @Override
        public void markComplete(long[] ranges, String result) {
            boolean isFirst;
            synchronized (this) {
                isFirst = first;
                first = false;
            }
            if (isFirst) {
                entered.countDown();
                try {
                    go.await(60, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            synchronized (this) {
                for (int i = 0; i + 1 < ranges.length; i += 2) {
                    for (long id = ranges[i]; id <= ranges[i + 1]; id++) {
                        (OK_NULL.equals(result) ? acked : failed).add(id);
                    }
                }
                heard.add("complete");
            }
            if (isFirst) {
                throw new IllegalStateException("markComplete refuses");
            }
        }

        @Override
        public void invalidateAllPendingFutures(String result) {
            synchronized (this) {
                replay = new java.util.HashSet<>(issued);
                replay.removeAll(acked);
                replay.removeAll(failed);
                heard.add("invalidate");
                invalidation = result;
            }
            invalidated.countDown();
        }
    }

    static Map<String, String> properties() {
        Map<String, String> p = new HashMap<>();
        p.put("url", System.getProperty("nv.test.url"));
        p.put("account", System.getProperty("nv.test.account"));
        p.put("user", System.getProperty("nv.test.user"));
        p.put("private_key_file", System.getProperty("nv.test.key_file"));
        return p;
    }

    static long newClient(String name) {
        return IngestResult.longMember(
                FFIClient.newClient(name, "db", "schema", "pipe", null, properties(), false), "client_ref");
    }

    static long open(long client, String name, String token, Object callback, boolean elastic) {
        return IngestResult.longMember(FFIClient.openChannel(client, name, token, callback, elastic), "channel_ref");
    }

    static byte[] rows(int first, int count) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < count; i++) {
            if (i > 0) {
                b.append('\n');
            }
            b.append("{\"id\":").append(first + i).append(",\"name\":\"row ").append(first + i).append("\"}");
        }
        return b.toString().getBytes(StandardCharsets.UTF_8);
    }

    static void assertErr(String envelope, String... parts) {
        assertTrue(envelope != null && envelope.startsWith("{\"Err\":{\"error_code\":"), envelope);
        for (String part : parts) {
            assertTrue(envelope.contains(part), "missing <" + part + "> in " + envelope);
        }
    }

    /** Elastic channels are looked up, never opened: a regular open makes one at the service. */
    static void createAtService(FFIClient client, String name) {
        client.open(name, null, new Recorder(), false).close(false, 30);
    }

    static void createAtService(long client, String name) {
        long h = open(client, name, null, new Recorder(), false);
        assertEquals(OK_NULL, FFIChannel.closeChannel(h, false, 30));
        assertEquals(OK_NULL, FFIChannel.releaseChannel(h));
    }

    /** Waits until the client's flush reports the failed completion (as a channel or client error). */
    static void awaitInvalid(long client, String cause) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        String flushed = FFIClient.initiateFlush(client);
        while (!flushed.contains(cause) && System.nanoTime() < deadline) {
            Thread.sleep(20);
            flushed = FFIClient.initiateFlush(client);
        }
        assertErr(flushed, "Failed to invoke Java markComplete callback", cause);
    }

    @BeforeAll
    static void bootstrap() {
        assertEquals("{\"Ok\":\"\"}",
                FFIBootstrap.bootstrap("info", "127.0.0.1", "0", false, 50, "17", false, false));
    }

    @Test
    void secondBootstrapAndBadArgumentsFail() {
        assertErr(FFIBootstrap.bootstrap("info", "127.0.0.1", "0", false, 50, "17", false, false),
                "Error during setup:Failed to initialize runtime", "Cannot double-initialize runtime");
        assertErr(FFIBootstrap.bootstrap("info", "127.0.0.1", null, false, 50, "17", false, false),
                "\"InvalidArgument\"", "metrics_port");
    }

    @Test
    void zeroMisalignedAndBogusHandlesGetErrorEnvelopes() {
        Map<String, LongFunction<String>> clientMethods = new LinkedHashMap<>();
        clientMethods.put("getClientName", FFIClient::getClientName);
        clientMethods.put("getDBName", FFIClient::getDBName);
        clientMethods.put("getSchemaName", FFIClient::getSchemaName);
        clientMethods.put("getPipeName", FFIClient::getPipeName);
        clientMethods.put("closeClient", h -> FFIClient.closeClient(h, true, 0));
        clientMethods.put("openChannel", h -> FFIClient.openChannel(h, "c", null, new Recorder(), false));
        clientMethods.put("initiateFlush", FFIClient::initiateFlush);
        clientMethods.put("isClientClosed", FFIClient::isClientClosed);
        clientMethods.put("dropChannelByName", h -> FFIClient.dropChannelByName(h, "c"));
        clientMethods.put("getChannelStatusBatch", h -> FFIClient.getChannelStatusBatch(h, List.of("c")));
        clientMethods.put("waitForFlush", h -> FFIClient.waitForFlush(h, 1));
        clientMethods.put("releaseClient", FFIClient::releaseClient);

        Map<String, LongFunction<String>> channelMethods = new LinkedHashMap<>();
        channelMethods.put("appendRows", h -> FFIChannel.appendRows(h, rows(1, 1), null, null, 1, null, false));
        channelMethods.put("closeChannel", h -> FFIChannel.closeChannel(h, true, 0));
        channelMethods.put("waitForFlush", h -> FFIChannel.waitForFlush(h, 1));
        channelMethods.put("initiateFlush", FFIChannel::initiateFlush);
        channelMethods.put("isChannelClosed", FFIChannel::isChannelClosed);
        channelMethods.put("invalidateChannel", h -> FFIChannel.invalidateChannel(h, "x"));
        channelMethods.put("getChannelStatus", FFIChannel::getChannelStatus);
        channelMethods.put("getChannelName", FFIChannel::getChannelName);
        channelMethods.put("getDBName", FFIChannel::getDBName);
        channelMethods.put("getSchemaName", FFIChannel::getSchemaName);
        channelMethods.put("getPipeName", FFIChannel::getPipeName);
        channelMethods.put("getFullyQualifiedPipeName", FFIChannel::getFullyQualifiedPipeName);
        channelMethods.put("getFullyQualifiedChannelName", FFIChannel::getFullyQualifiedChannelName);
        channelMethods.put("releaseChannel", FFIChannel::releaseChannel);

        long[] bogus = {12L, 0x7f00_0000_1000L, -8L};
        clientMethods.forEach((name, call) -> {
            assertErr(call.apply(0), "Null pointer received from wrapper", "client_ptr");
            for (long h : bogus) {
                assertErr(call.apply(h), "Invalid pointer received from wrapper", "client_ptr");
            }
        });
        channelMethods.forEach((name, call) -> {
            assertErr(call.apply(0), "Null pointer received from wrapper", "channel_ptr");
            for (long h : bogus) {
                assertErr(call.apply(h), "Invalid pointer received from wrapper", "channel_ptr");
            }
        });
    }

    @Test
    void clientCreationRefusals() {
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, null, false),
                "\"InvalidArgument\"", "profile_json and properties");
        assertErr(FFIClient.newClient(null, "db", "schema", "pipe", null, properties(), false),
                "\"InvalidArgument\"", "client_name");
        @SuppressWarnings({"unchecked", "rawtypes"})
        Map<String, String> numeric = (Map) Map.of("url", 1);
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, numeric, false),
                "\"Fatal\"", "Unable to convert value for argument properties");
        // A null key or value is refused, not read as the end of the map.
        Map<String, String> nullValue = new LinkedHashMap<>(properties());
        nullValue.put("role", null);
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, nullValue, false),
                "\"Fatal\"", "Unable to convert value for argument properties");
        Map<String, String> nullKey = new HashMap<>(properties());
        nullKey.put(null, "x");
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, nullKey, false),
                "\"Fatal\"", "Unable to convert key for argument properties");
        // Texts above the limits (64 KiB for a name, 1 MiB for a property value) are refused.
        assertErr(FFIClient.newClient("c".repeat(NAME_LIMIT + 1), "db", "schema", "pipe", null,
                properties(), false), "\"InvalidArgument\"", "client_name is longer than the limit");
        // 40000 characters, 80000 bytes of UTF-8: refused once converted.
        assertErr(FFIClient.newClient("c", "db", "schema", "\u00e9".repeat(40000), null,
                properties(), false), "\"InvalidArgument\"", "pipe_name is longer than the limit");
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", "/".repeat(NAME_LIMIT + 1),
                properties(), false), "\"InvalidArgument\"", "profile_json is longer than the limit");
        Map<String, String> longValue = new HashMap<>(properties());
        longValue.put("role", "r".repeat(TEXT_LIMIT + 1));
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, longValue, false),
                "\"InvalidArgument\"",
                "properties: the value of role is longer than the limit of 1048576 bytes");
        // Just under the limit, the value trips the whole map's limit with the other properties:
        // it is named too.
        Map<String, String> nearlyLongValue = new HashMap<>(properties());
        nearlyLongValue.put("role", "r".repeat(TEXT_LIMIT - 100));
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, nearlyLongValue, false),
                "\"InvalidArgument\"",
                "properties: properties is longer than the limit of 1048576 bytes; its longest "
                        + "value is that of role (1048476 bytes)");
        // Every value under the limit, the map as a whole above it.
        Map<String, String> manyValues = new HashMap<>(properties());
        for (int i = 0; i < 4; i++) {
            manyValues.put("k" + i, "v".repeat(TEXT_LIMIT / 4));
        }
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, manyValues, false),
                "\"InvalidArgument\"", "properties is longer than the limit of 1048576 bytes");
        Map<String, String> longKey = new HashMap<>(properties());
        longKey.put("k".repeat(NAME_LIMIT + 1), "v");
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, longKey, false),
                "\"InvalidArgument\"", "properties is longer than the limit of 65536 bytes");
        // A map whose iteration throws: the exception is taken, cleared and reported.
        Map<String, String> throwing = new AbstractMap<>() {
            @Override
            public Set<Map.Entry<String, String>> entrySet() {
                return new AbstractSet<>() {
                    @Override
                    public Iterator<Map.Entry<String, String>> iterator() {
                        return new Iterator<>() {
                            @Override
                            public boolean hasNext() {
                                return true;
                            }

                            @Override
                            public Map.Entry<String, String> next() {
                                throw new UnsupportedOperationException("iteration refused");
                            }
                        };
                    }

                    @Override
                    public int size() {
                        return 1;
                    }
                };
            }
        };
        assertErr(FFIClient.newClient("c", "db", "schema", "pipe", null, throwing, false),
                "Unable to get next key-value pair from java map iterator for argument properties",
                "iteration refused");
    }

    @Test
    void channelLifecycle() throws Exception {
        long client = newClient("life");
        assertEquals("{\"Ok\":\"life\"}", FFIClient.getClientName(client));
        assertEquals("{\"Ok\":\"db\"}", FFIClient.getDBName(client));
        assertEquals("{\"Ok\":\"schema\"}", FFIClient.getSchemaName(client));
        assertEquals("{\"Ok\":\"pipe\"}", FFIClient.getPipeName(client));
        assertEquals("{\"Ok\":false}", FFIClient.isClientClosed(client));

        Recorder recorder = new Recorder();
        String opened = FFIClient.openChannel(client, "ch1", "0", recorder, false);
        assertTrue(opened.startsWith("{\"Ok\":{\"channel_ref\":"), opened);
        assertTrue(opened.contains("\"channel_status\":{\"database_name\":"), opened);
        assertTrue(opened.contains("\"channel_name\":\"ch1\""), opened);
        long channel = IngestResult.longMember(opened, "channel_ref");

        assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(1, 3), "1", "3", 3, null, false));
        assertEquals(OK_NULL, FFIChannel.appendRows(channel, rows(4, 2), "4", "5", 2, "ignored", false));
        assertErr(FFIChannel.appendRows(channel, rows(6, 1), "6", "6", 1, null, true));
        assertErr(FFIChannel.appendRows(channel, null, null, null, 1, null, false),
                "Failed to convert JNI byte array");
        assertErr(FFIChannel.appendRows(channel, rows(6, 1), LONE_SURROGATE, null, 1, null, false),
                "\"InvalidArgument\"", "start_offset_token");
        assertErr(FFIChannel.appendRows(channel, rows(6, 1), null, LONE_SURROGATE, 1, null, false),
                "\"InvalidArgument\"", "end_offset_token");
        assertEquals(OK_NULL, FFIChannel.initiateFlush(channel));
        assertEquals(OK_NULL, FFIChannel.waitForFlush(channel, 30));
        assertErr(FFIChannel.waitForFlush(channel, -1), "Invalid timeout_in_seconds: -1");

        String status = FFIChannel.getChannelStatus(channel);
        assertTrue(status.startsWith("{\"Ok\":{\"database_name\":"), status);
        assertTrue(status.contains("\"channel_name\":\"ch1\",\"status_code\":"), status);
        assertTrue(status.contains("\"last_refreshed_on_ms\":"), status);

        String batch = FFIClient.getChannelStatusBatch(client, List.of("ch1", "absent"));
        assertTrue(batch.startsWith("{\"Ok\":{\"channel_statuses\":{"), batch);
        assertTrue(batch.contains("ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED"), batch);
        assertErr(FFIClient.getChannelStatusBatch(client, Collections.emptyList()), "empty_channel_names");
        assertErr(FFIClient.getChannelStatusBatch(client, null), "unable to convert Java object to Java list");
        // A null item is refused, not read as the end of the list (which dropped the names after it).
        assertErr(FFIClient.getChannelStatusBatch(client, Arrays.asList("ch1", null, "absent")),
                "\"Fatal\"", "Unable to convert item for argument channel_names");
        assertErr(FFIClient.getChannelStatusBatch(client, Arrays.asList((String) null)),
                "\"Fatal\"", "Unable to convert item for argument channel_names");
        assertErr(FFIClient.getChannelStatusBatch(client, List.of("ch1", "n".repeat(NAME_LIMIT + 1))),
                "\"InvalidArgument\"", "channel_names is longer than the limit");
        assertErr(FFIClient.openChannel(client, "n".repeat(NAME_LIMIT + 1), null, new Recorder(), false),
                "\"InvalidArgument\"", "channel_name is longer than the limit");
        assertErr(FFIClient.openChannel(client, "ch2", "9".repeat(NAME_LIMIT + 1), new Recorder(), false),
                "\"InvalidArgument\"", "offset_token is longer than the limit");
        assertErr(FFIChannel.appendRows(channel, rows(6, 1), "6".repeat(NAME_LIMIT + 1), "6", 1, null, false),
                "\"InvalidArgument\"", "start_offset_token is longer than the limit");
        assertErr(FFIChannel.invalidateChannel(channel, "m".repeat(TEXT_LIMIT + 1)),
                "\"InvalidArgument\"", "error_msg is longer than the limit");
        assertEquals("{\"Ok\":false}", FFIChannel.isChannelClosed(channel));
        List<String> throwing = new AbstractList<>() {
            @Override
            public String get(int index) {
                throw new IndexOutOfBoundsException("no item " + index);
            }

            @Override
            public int size() {
                return 2;
            }
        };
        assertErr(FFIClient.getChannelStatusBatch(client, throwing),
                "Unable to get next item from java list iterator for argument channel_names");

        assertEquals("{\"Ok\":\"db.schema.pipe\"}", FFIChannel.getFullyQualifiedPipeName(channel));
        assertEquals("{\"Ok\":\"db.schema.pipe.ch1\"}", FFIChannel.getFullyQualifiedChannelName(channel));

        assertErr(FFIChannel.closeChannel(channel, true, -1), "Invalid timeout_in_seconds: -1");
        assertEquals("{\"Ok\":false}", FFIChannel.isChannelClosed(channel));
        assertEquals(OK_NULL, FFIChannel.closeChannel(channel, true, 30));
        assertEquals("{\"Ok\":true}", FFIChannel.isChannelClosed(channel));
        assertEquals("{\"Ok\":\"ch1\"}", FFIChannel.getChannelName(channel));
        assertErr(FFIChannel.appendRows(channel, rows(6, 1), "6", "6", 1, null, false));
        // The handle still holds its reference until it is given back, once.
        assertEquals(OK_NULL, FFIChannel.releaseChannel(channel));
        assertErr(FFIChannel.getChannelName(channel), "Invalid pointer received from wrapper");
        assertErr(FFIChannel.releaseChannel(channel), "Invalid pointer received from wrapper");

        // An offset token that cannot be read refuses the open instead of opening without it.
        assertErr(FFIClient.openChannel(client, "ch2", LONE_SURROGATE, new Recorder(), false),
                "\"InvalidArgument\"", "offset_token");
        assertErr(FFIClient.openChannel(client, "ch2", null, null, false),
                "Failed to create GlobalRef for callback object");
        // An object without the callback methods is refused at the open, naming the argument.
        assertErr(FFIClient.openChannel(client, "ch2", null, "not a callback", false),
                "\"InvalidArgument\"", "callback", "markComplete");
        assertErr(FFIClient.openChannel(client, "ch2", null, new Object() {
            @SuppressWarnings("unused")
            public void markComplete(long[] ranges, String result) {
            }
        }, false), "\"InvalidArgument\"", "callback", "invalidateAllPendingFutures");

        FFIChannel dropped = FFIChannel.ofHandle(open(client, "ch3", null, new Recorder(), false));
        assertEquals(OK_NULL, FFIClient.dropChannelByName(client, "ch3"));
        assertEquals("{\"Ok\":true}", FFIChannel.isChannelClosed(dropped.handle()));
        dropped.close(false, 0);
        assertEquals(0, dropped.handle());

        assertEquals(OK_NULL, FFIClient.waitForFlush(client, 30));
        assertEquals(OK_NULL, FFIClient.initiateFlush(client));
        assertErr(FFIClient.closeClient(client, true, -1), "Invalid timeout_in_seconds: -1");
        assertEquals(OK_NULL, FFIClient.closeClient(client, true, 30));
        assertEquals("{\"Ok\":true}", FFIClient.isClientClosed(client));
        assertEquals("{\"Ok\":\"life\"}", FFIClient.getClientName(client));
        assertErr(FFIClient.openChannel(client, "ch4", null, new Recorder(), false), "ClosedClientError");
        assertEquals(OK_NULL, FFIClient.releaseClient(client));
        assertErr(FFIClient.isClientClosed(client), "Invalid pointer received from wrapper");
    }

    @Test
    void waitingAppendsCompleteOnTheChannelsCallbackThread() throws Exception {
        try (FFIClient client = FFIClient.create("waits", "db", "schema", "pipe", null, properties())) {
            createAtService(client, "elastic1");
            Recorder recorder = new Recorder();
            try (FFIChannel channel = client.open("elastic1", null, recorder, true)) {
                List<Long> ids = new ArrayList<>();
                for (int i = 0; i < 3; i++) {
                    String appended = channel.append(rows(i * 2, 2), null, null, 2, true);
                    assertTrue(appended.matches("\\{\"Ok\":\\d+\\}"), appended);
                    ids.add(Long.parseLong(appended.substring(6, appended.length() - 1)));
                }
                assertEquals(OK_NULL, FFIChannel.initiateFlush(channel.handle()));
                assertTrue(recorder.firstCompletion.await(60, TimeUnit.SECONDS));
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
                while (!recorder.completed.containsAll(ids) && System.nanoTime() < deadline) {
                    assertEquals(OK_NULL, FFIChannel.initiateFlush(channel.handle()));
                    Thread.sleep(20);
                }
                assertTrue(recorder.completed.containsAll(ids), recorder.completed + " vs " + ids);
                recorder.results.forEach(r -> assertEquals(OK_NULL, r));
                Thread worker = recorder.completionThread;
                assertNotEquals(Thread.currentThread(), worker);
                assertTrue(worker.isDaemon(), worker.toString());
            }
        }
    }

    @Test
    void channelsCallBackOnTheFewThreadsOfTheirClient() throws Exception {
        final int channels = 24;
        try (FFIClient client =
                FFIClient.create("pool", "db", "schema", "pipe", null, properties())) {
            List<FFIChannel> open = new ArrayList<>();
            List<Recorder> recorders = new ArrayList<>();
            try {
                for (int i = 0; i < channels; i++) {
                    createAtService(client, "pooled" + i);
                    Recorder recorder = new Recorder();
                    FFIChannel channel = client.open("pooled" + i, null, recorder, true);
                    open.add(channel);
                    recorders.add(recorder);
                    String appended = channel.append(rows(i, 1), null, null, 1, true);
                    assertTrue(appended.matches("\\{\"Ok\":\\d+\\}"), appended);
                    assertEquals(OK_NULL, FFIChannel.initiateFlush(channel.handle()));
                }
                Set<Thread> threads = new java.util.HashSet<>();
                for (Recorder recorder : recorders) {
                    assertTrue(recorder.firstCompletion.await(60, TimeUnit.SECONDS));
                    threads.add(recorder.completionThread);
                }
                // A few threads of the client's own, whatever the number of channels.
                assertTrue(threads.size() <= 4, threads.size() + " threads: " + threads);
                for (Thread thread : threads) {
                    assertTrue(thread.isDaemon(), thread.toString());
                    assertNotEquals(Thread.currentThread(), thread);
                }
            } finally {
                for (FFIChannel channel : open) {
                    channel.close(false, 30);
                }
            }
        }
    }

    /** The signals the calling thread blocks, as /proc shows them (SigBlk, in hexadecimal). */
    static String blockedSignals() {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/thread-self/status"))) {
                if (line.startsWith("SigBlk:")) {
                    return line.substring("SigBlk:".length()).trim();
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        throw new IllegalStateException("no SigBlk line");
    }

    /**
     * The client's callback threads run the host's code with the signal mask of the thread that
     * made the client: a host that starts threads or processes there, or writes to a pipe whose
     * reader left, meets the signals it left open open.
     */
    @Test
    void callbacksRunWithTheSignalMaskOfTheThreadThatMadeTheClient() throws Exception {
        final int channels = 8;
        String creator = blockedSignals();
        ConcurrentLinkedQueue<String> seen = new ConcurrentLinkedQueue<>();
        try (FFIClient client = FFIClient.create("masks", "db", "schema", "pipe", null, properties())) {
            List<FFIChannel> open = new ArrayList<>();
            List<Recorder> recorders = new ArrayList<>();
            try {
                for (int i = 0; i < channels; i++) {
                    createAtService(client, "masked" + i);
                    Recorder recorder = new Recorder() {
                        @Override
                        public void markComplete(long[] ranges, String result) {
                            seen.add(blockedSignals());
                            super.markComplete(ranges, result);
                        }
                    };
                    FFIChannel channel = client.open("masked" + i, null, recorder, true);
                    open.add(channel);
                    recorders.add(recorder);
                    String appended = channel.append(rows(i, 1), null, null, 1, true);
                    assertTrue(appended.matches("\\{\"Ok\":\\d+\\}"), appended);
                    assertEquals(OK_NULL, FFIChannel.initiateFlush(channel.handle()));
                }
                for (Recorder recorder : recorders) {
                    assertTrue(recorder.firstCompletion.await(60, TimeUnit.SECONDS));
                }
            } finally {
                for (FFIChannel channel : open) {
                    channel.close(false, 30);
                }
            }
        }
        assertEquals(Set.of(creator), Set.copyOf(seen), "made on a thread that blocks " + creator);
    }

    @Test
    void throwingCallbacksLeaveNoExceptionPending() throws Exception {
        long client = newClient("throws");
        createAtService(client, "elastic-thrower");
        Throwing invalidated = new Throwing();
        long channel = open(client, "thrower", null, invalidated, false);
        // The callback runs on this thread and throws; the call returns the failure as its
        // envelope, and the exception does not reach the caller.
        assertErr(FFIChannel.invalidateChannel(channel, "application gave up"),
                "Failed to invoke Java invalidateAllPendingFutures callback",
                "IllegalStateException: invalidateAllPendingFutures refuses");
        assertEquals(1, invalidated.invalidations.size());
        assertTrue(invalidated.invalidations.peek().contains("application gave up"));
        assertErr(FFIChannel.appendRows(channel, rows(1, 1), "1", "1", 1, null, false));
        FFIChannel.invalidateChannel(channel, "again");
        assertEquals(1, invalidated.invalidations.size());

        // A completion callback that throws on the callback thread fails the delivery, not the JVM.
        Throwing completions = new Throwing();
        long elastic = open(client, "elastic-thrower", null, completions, true);
        String appended = FFIChannel.appendRows(elastic, rows(1, 2), null, null, 2, null, true);
        assertTrue(appended.matches("\\{\"Ok\":\\d+\\}"), appended);
        assertEquals(OK_NULL, FFIChannel.initiateFlush(elastic));
        assertTrue(completions.firstCompletion.await(60, TimeUnit.SECONDS));
        awaitInvalid(client, "markComplete refuses");
        FFIClient.closeClient(client, false, 30);
        for (long h : new long[] {channel, elastic}) {
            FFIChannel.closeChannel(h, false, 30);
            assertEquals(OK_NULL, FFIChannel.releaseChannel(h));
        }
        assertEquals(OK_NULL, FFIClient.releaseClient(client));

        // A callback object without the methods would fail the same way and invalidate its
        // client: it is refused at the open, and the client stays usable.
        long other = newClient("throws-plain");
        createAtService(other, "elastic-plain");
        assertErr(FFIClient.openChannel(other, "elastic-plain", null, new Object(), true),
                "\"InvalidArgument\"", "callback", "NoSuchMethodError");
        assertEquals("{\"Ok\":false}", FFIClient.isClientClosed(other));
        assertEquals(OK_NULL, FFIClient.initiateFlush(other));
        assertEquals(OK_NULL, FFIClient.closeClient(other, false, 30));
        assertEquals(OK_NULL, FFIClient.releaseClient(other));

        // The engine still serves new clients.
        try (FFIClient again = FFIClient.create("after", "db", "schema", "pipe", null, properties())) {
            try (FFIChannel c = again.open("fresh", "10", new Recorder(), false)) {
                assertEquals(OK_NULL, c.append(rows(11, 1), "11", "11", 1, false));
                assertEquals(OK_NULL, FFIChannel.waitForFlush(c.handle(), 30));
            }
        }
    }

    /**
     * The host's first markComplete throws once three later batches of the channel are committed,
     * and a fifth waits in the channel unsent. The exception invalidates the client, but the host
     * first hears of every batch the service committed, each ok; none is reported failed, and what
     * the invalidation tells it to replay is only what the service never got.
     */
    @Test
    void aThrowingCallbackHearsOfEveryCommittedBatchBeforeTheInvalidation() throws Exception {
        String name = "throws-at-first";
        long client = newClient(name);
        createAtService(client, name);
        ThrowsAtFirst host = new ThrowsAtFirst();
        long channel = open(client, name, null, host, true);
        EmulatorControl control = new EmulatorControl(System.getProperty("nv.test.control"), null);
        for (int batch = 0; batch < 5; batch++) {
            String appended = FFIChannel.appendRows(channel, rows(batch, 1), null, null, 1, null, true);
            assertTrue(appended.matches("\\{\"Ok\":\\d+\\}"), appended);
            synchronized (host) {
                host.issued.add(Long.parseLong(appended.substring(6, appended.length() - 1)));
            }
            if (batch == 4) {
                break; // not flushed: it waits for the buffer period, which the invalidation ends first
            }
            assertEquals(OK_NULL, FFIChannel.initiateFlush(channel));
            if (batch == 0) {
                assertTrue(host.entered.await(60, TimeUnit.SECONDS));
            }
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            while (committedRows(control, name) < batch + 1 && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            assertEquals(batch + 1, committedRows(control, name));
        }
        host.go.countDown();
        assertTrue(host.invalidated.await(60, TimeUnit.SECONDS), "the client was never invalidated");
        int committed = (int) committedRows(control, name);
        synchronized (host) {
            assertErr(host.invalidation, "\"InvalidClientError\"", "markComplete refuses");
            Set<Long> committedIds = new java.util.HashSet<>(host.issued.subList(0, committed));
            assertTrue(committed >= 4, committedIds.toString());
            assertEquals(committedIds, host.acked);
            assertEquals(Set.of(), host.failed);
            Set<Long> neverCommitted = new java.util.HashSet<>(host.issued);
            neverCommitted.removeAll(committedIds);
            assertEquals(neverCommitted, host.replay);
            List<String> heard = new ArrayList<>(Collections.nCopies(committed, "complete"));
            heard.add("invalidate");
            assertEquals(heard, host.heard);
        }
        assertEquals(OK_NULL, FFIClient.closeClient(client, false, 30));
        assertEquals(OK_NULL, FFIChannel.releaseChannel(channel));
        assertEquals(OK_NULL, FFIClient.releaseClient(client));
    }

    static long counter(EmulatorControl control, String name) {
        Object value = EmulatorControl.Json.map(control.state().get("counters")).get(name);
        return value == null ? 0 : ((Number) value).longValue();
    }

    /**
     * The client's close given 3 s runs out of it while another thread drops a channel the
     * client holds and the service answers every DELETE 503 (default settings: the management
     * retries would go on for two hours). The close fails within its timeout and a second,
     * saying that it stopped the drop; the drop fails with the closed error saying what it
     * reached; no DELETE reaches the service afterwards, and the channel keeps its rows.
     */
    @Test
    void aCloseWhoseTimeRunsOutStopsADropUnderWay() throws Exception {
        String name = "timed-out-drop";
        long client = newClient(name);
        long channel = open(client, name, null, new Recorder(), false);
        EmulatorControl control = new EmulatorControl(System.getProperty("nv.test.control"), null);
        assertTrue(FFIChannel.appendRows(channel, rows(0, 5), "0", "4", 5, null, false).startsWith("{\"Ok\":"));
        assertEquals(OK_NULL, FFIChannel.initiateFlush(channel));
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (committedRows(control, name) < 5 && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        long faults = counter(control, "faults.error");
        control.addFaults("[{\"kind\":\"error\",\"op\":\"drop_channel\",\"status\":503,"
                + "\"count\":null,\"channel\":\"" + name + "\"}]");
        String[] dropped = new String[1];
        Thread dropper = new Thread(() -> dropped[0] = FFIClient.dropChannelByName(client, name));
        try {
            dropper.start();
            while (counter(control, "faults.error") < faults + 2 && System.nanoTime() < deadline) {
                Thread.sleep(10); // the drop is retried: in its second back-off
            }
            long started = System.nanoTime();
            String closed = FFIClient.closeClient(client, true, 3);
            double took = (System.nanoTime() - started) / 1e9;
            assertErr(closed, "\"CloseAllChannelsFailedError\"", "its drop under way was stopped");
            assertTrue(took <= 4.0, "the close took " + took + " s");
            long deletes = counter(control, "requests.drop_channel");
            dropper.join(5000);
            assertFalse(dropper.isAlive(), "the drop was still blocked 5 s after the close");
            assertErr(dropped[0], "\"ClosedClientError\"",
                    "The call was under way when the client was closed: the drop was stopped by the client's close");
            assertEquals("{\"Ok\":true}", FFIClient.isClientClosed(client));
            control.clearFaults();
            Thread.sleep(4000); // the drop's next attempt would have come by now
            assertEquals(deletes, counter(control, "requests.drop_channel"));
            Map<String, Object> state = EmulatorControl.channel(control.state(), name);
            assertEquals(5L, ((Number) state.get("rows_committed")).longValue());
            assertFalse(Boolean.TRUE.equals(state.get("dropped")), state.toString());
        } finally {
            control.clearFaults();
            dropper.join(10000);
            assertEquals(OK_NULL, FFIChannel.releaseChannel(channel));
            assertEquals(OK_NULL, FFIClient.releaseClient(client));
        }
    }

    static long committedRows(EmulatorControl control, String name) {
        return ((Number) EmulatorControl.channel(control.state(), name).get("rows_committed")).longValue();
    }

    @Test
    void closedWrappersReleaseTheirHandlesOnce() {
        FFIClient client = FFIClient.create("wrapped", "db", "schema", "pipe", null, properties());
        long clientHandle = client.handle();
        FFIChannel channel = client.open("wrapped-ch", null, new Recorder(), false);
        long channelHandle = channel.handle();
        assertEquals(OK_NULL, channel.close(true, 30));
        assertEquals(OK_NULL, channel.close(true, 30));
        assertErr(FFIChannel.isChannelClosed(channelHandle), "Invalid pointer received from wrapper");
        assertErr(FFIChannel.closeChannel(channelHandle, true, 0), "Invalid pointer received from wrapper");
        client.close();
        client.close();
        assertEquals(0, client.handle());
        assertErr(FFIClient.isClientClosed(clientHandle), "Invalid pointer received from wrapper");
        assertErr(FFIClient.getClientName(clientHandle), "Invalid pointer received from wrapper");
    }

    static Stream<Arguments> invalidations() {
        List<Arguments> cases = new ArrayList<>();
        for (boolean elastic : new boolean[] {false, true}) {
            for (String how : new String[] {"host", "refused", "failover"}) {
                for (boolean channelFirst : new boolean[] {true, false}) {
                    cases.add(Arguments.of(elastic, how, channelFirst));
                }
            }
        }
        return cases.stream();
    }

    /**
     * A host that closes after any invalidation, of the channel (its own request, or the service
     * refusing an insert with 400) or of the whole client (the pipe failed over: 410), whether it
     * closes the channel first or only the client: both closes wait for the flush, skip it for the
     * invalid channel and succeed, and the client ends closed.
     */
    @ParameterizedTest(name = "elastic={0} {1} channel first={2}")
    @MethodSource("invalidations")
    void closeAfterAnInvalidationCloses(boolean elastic, String how, boolean channelFirst) throws Exception {
        String name = "inval_" + how + (elastic ? "_e" : "_p") + (channelFirst ? "_cc" : "_c");
        long client = newClient(name);
        if (elastic) {
            createAtService(client, name);
        }
        Recorder recorder = new Recorder();
        long channel = open(client, name, null, recorder, elastic);
        if (how.equals("host")) {
            assertEquals(OK_NULL, FFIChannel.invalidateChannel(channel, "the host gives up"));
        } else {
            EmulatorControl control = new EmulatorControl(System.getProperty("nv.test.control"), null);
            control.addFaults(how.equals("refused")
                    ? "[{\"kind\":\"error\",\"op\":\"insert_rows\",\"status\":400,\"count\":null,"
                            + "\"channel\":\"" + name + "\"}]"
                    : "[{\"kind\":\"failover\",\"op\":\"insert_rows\",\"count\":1,\"channel\":\"" + name
                            + "\"}]");
            String appended = FFIChannel.appendRows(channel, rows(0, 2), "0", "1", 2, null, elastic);
            assertTrue(appended.startsWith("{\"Ok\":"), appended);
            assertEquals(OK_NULL, FFIChannel.initiateFlush(channel));
        }
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (recorder.invalidations.isEmpty() && System.nanoTime() < deadline) {
            Thread.sleep(20);
        }
        assertEquals(1, recorder.invalidations.size(), recorder.invalidations.toString());
        assertErr(FFIChannel.appendRows(channel, rows(2, 1), null, null, 1, null, false),
                "\"InvalidChannelError\"");
        if (channelFirst) {
            assertEquals(OK_NULL, FFIChannel.closeChannel(channel, true, 60));
            assertEquals("{\"Ok\":true}", FFIChannel.isChannelClosed(channel));
        }
        assertEquals(OK_NULL, FFIClient.closeClient(client, true, 60));
        assertEquals("{\"Ok\":true}", FFIClient.isClientClosed(client));
        assertEquals("{\"Ok\":true}", FFIChannel.isChannelClosed(channel));
        assertEquals(1, recorder.invalidations.size(), recorder.invalidations.toString());
        assertEquals(OK_NULL, FFIChannel.releaseChannel(channel));
        assertEquals(OK_NULL, FFIClient.releaseClient(client));
    }

    @Test
    void appendsRacingACloseGetOnlyTheClosedChannelError() throws Exception {
        long client = newClient("racer");
        ConcurrentLinkedQueue<String> refusals = new ConcurrentLinkedQueue<>();
        List<Recorder> recorders = new ArrayList<>();
        byte[] row = rows(1, 1);
        for (int round = 0; round < 20; round++) {
            Recorder recorder = new Recorder();
            recorders.add(recorder);
            long channel = open(client, "race-" + round, null, recorder, false);
            CountDownLatch appending = new CountDownLatch(4);
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < 4; t++) {
                Thread thread = new Thread(() -> {
                    appending.countDown();
                    for (;;) {
                        String appended = FFIChannel.appendRows(channel, row, null, null, 1, null, false);
                        if (!OK_NULL.equals(appended)) {
                            refusals.add(appended);
                            return;
                        }
                    }
                });
                thread.start();
                threads.add(thread);
            }
            appending.await();
            assertEquals(OK_NULL, FFIChannel.closeChannel(channel, false, 30));
            for (Thread thread : threads) {
                thread.join(30_000);
                assertFalse(thread.isAlive());
            }
            assertEquals(OK_NULL, FFIChannel.releaseChannel(channel));
        }
        assertEquals(80, refusals.size());
        for (String refused : refusals) {
            assertTrue(refused.startsWith("{\"Err\":{\"error_code\":\"ClosedChannelError\""), refused);
        }
        for (Recorder recorder : recorders) {
            for (String invalidation : recorder.invalidations) {
                assertTrue(invalidation.contains("\"ClosedChannelError\""), invalidation);
            }
        }
        assertEquals(OK_NULL, FFIClient.closeClient(client, false, 30));
        assertEquals(OK_NULL, FFIClient.releaseClient(client));
    }

    /**
     * Four threads create and close clients at once. java_test.py checks that the JVM's signal
     * check (-Xcheck:jni) never found its SIGPIPE handler replaced, which a client's connections
     * closing as it goes must leave alone.
     */
    @Test
    void clientsClosedOnFourThreadsLeaveTheJvmsSignalHandlers() throws Exception {
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
            String name = "closing-" + t;
            Thread thread = new Thread(() -> {
                try {
                    for (int i = 0; i < 5; i++) {
                        FFIClient client = FFIClient.create(name, "db", "schema", "pipe", null, properties());
                        assertEquals(OK_NULL, client.close(false, 30));
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            });
            thread.start();
            threads.add(thread);
        }
        for (Thread thread : threads) {
            thread.join(60_000);
            assertFalse(thread.isAlive());
        }
        assertTrue(failures.isEmpty(), failures.toString());
    }

    @Test
    void openedChannelsTellTheirCommittedOffsetToken() {
        try (FFIClient client = FFIClient.create("offsets", "db", "schema", "pipe", null, properties())) {
            try (FFIChannel fresh = client.open("offsets-ch", null, new Recorder(), false)) {
                assertEquals(null, fresh.lastCommittedOffsetToken());
            }
            try (FFIChannel reset = client.open("offsets-ch", "41", new Recorder(), false)) {
                assertEquals("41", reset.lastCommittedOffsetToken());
            }
            try (FFIChannel reopened = client.open("offsets-ch", null, new Recorder(), false)) {
                assertEquals("41", reopened.lastCommittedOffsetToken());
            }
        }
        String envelope = "{\"Ok\":{\"a\":\"q\\\"b\\\\s\\u00e4\\n\",\"n\":null}}";
        assertEquals("q\"b\\s\u00e4\n", IngestResult.stringMember(envelope, "a"));
        assertEquals(null, IngestResult.stringMember(envelope, "n"));
        assertThrows(IngestException.class, () -> IngestResult.stringMember(envelope, "absent"));
        assertThrows(IngestException.class, () -> IngestResult.stringMember("{\"Err\":{}}", "a"));
    }

    /**
     * Opens a channel whose name holds a NUL and a line break; java_test.py checks that the log
     * line naming it shows them escaped.
     */
    @Test
    void namesWithControlCharactersAreLoggedEscaped() {
        long client = newClient("control-names");
        String opened = FFIClient.openChannel(client, "nul\u0000and\nbreak", null, new Recorder(), false);
        if (IngestResult.isOk(opened)) {
            long channel = IngestResult.longMember(opened, "channel_ref");
            assertEquals(OK_NULL, FFIChannel.closeChannel(channel, false, 30));
            assertEquals(OK_NULL, FFIChannel.releaseChannel(channel));
        }
        assertEquals(OK_NULL, FFIClient.closeClient(client, false, 30));
        assertEquals(OK_NULL, FFIClient.releaseClient(client));
    }

    @Test
    void testLog() {
        TestUtils.clearTestLog();
        assertEquals("", TestUtils.getTestLog());
        TestUtils.pushTestLog("first");
        TestUtils.pushTestLog("zweite \u00e4 \uD83D\uDE00");
        assertEquals("first\nzweite \u00e4 \uD83D\uDE00", TestUtils.getTestLog());
        TestUtils.clearTestLog();
        assertEquals("", TestUtils.getTestLog());
        assertFalse(TestUtils.getTestLog() == null);
    }
}
