# halvec in a container: built on Debian 12, run on Debian 12 slim.
#
#   docker build -t halvec .
#   docker run -e HALVEC_TOKEN=<a long random text> -p 1935:1935 -p 8080:8080 -p 8081:8081 -p 8000:8000 halvec
#
# The gateway (management API) needs a token here, since it listens on every
# interface: the container does not start without HALVEC_TOKEN or the file
# /run/secrets/halvec_token. compose.yaml runs an origin with two edges.

FROM debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config make git ca-certificates \
      libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev nlohmann-json3-dev libssl-dev libfmt-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# The server alone: no test, benchmark or load tool. The dashboard is the
# committed dashboard/dist, so no Node.js is needed.
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/opt/halvec \
      -DHALVEC_TESTS=OFF -DHALVEC_BENCHMARKS=OFF \
 && cmake --build /build --target halvec \
 && cmake --install /build --strip

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libssl3 libfmt9 libtomlplusplus3 libboost-url1.81.0 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --user-group --home-dir /var/lib/halvec --create-home --shell /usr/sbin/nologin halvec
# The binary and, beside it in share/halvec/dashboard, the dashboard it serves.
COPY --from=build /opt/halvec /opt/halvec
COPY contrib/docker/entrypoint.sh /usr/local/bin/halvec-entrypoint
USER halvec
WORKDIR /var/lib/halvec
# Recordings: /var/lib/halvec/resource.
VOLUME ["/var/lib/halvec/resource"]
# RTMP, HTTP-FLV, WebSocket-FLV, the gateway, and the cluster's origin listener.
EXPOSE 1935 8080 8081 8000 2019
ENTRYPOINT ["/usr/local/bin/halvec-entrypoint"]
