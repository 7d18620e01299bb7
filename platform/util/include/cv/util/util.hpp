#pragma once

#include <cv/util/base64.hpp>
#include <cv/util/clock.hpp>
#include <cv/util/digest.hpp>
#include <cv/util/random.hpp>
#include <cv/util/uuid.hpp>
